// aarch64 (see base/arch/machine.h).
#pragma once

#include <stdint.h>
#include <sys/syscall.h>

// The body of the signal-return trampoline: rt_sigreturn.
#define MORVAX_SIGNAL_RETURN_INSTRUCTIONS \
  "  mov x8, #139\n"                      \
  "  svc #0\n"
static_assert(SYS_rt_sigreturn == 139, "the trampoline's system call number");

// A counter that moves on between two calls: the virtual counter, which
// Linux lets user space read.
inline uint64_t machine_cycle_counter() {
  uint64_t counter;
  asm volatile("mrs %0, cntvct_el0" : "=r"(counter));
  return counter;
}
