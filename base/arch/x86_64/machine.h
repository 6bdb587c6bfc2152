// x86-64 (see base/arch/machine.h).
#pragma once

#include <stdint.h>
#include <sys/syscall.h>
#include <x86intrin.h>

// The body of the signal-return trampoline: rt_sigreturn.
#define MORVAX_SIGNAL_RETURN_INSTRUCTIONS \
  "  mov $15, %rax\n"                     \
  "  syscall\n"
static_assert(SYS_rt_sigreturn == 15, "the trampoline's system call number");

// A counter that moves on between two calls: the time-stamp counter.
inline uint64_t machine_cycle_counter() { return __rdtsc(); }
