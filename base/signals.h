// The signals the launcher handles, their state at start, and how the
// launcher ends itself by a signal. Everything here is async-signal-safe.
#pragma once

#include <signal.h>

// Every signal whose default action ends a process, except the faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) and SIGABRT, which only
// the launcher's own code could cause; SIGKILL and SIGSTOP cannot be caught.
bool is_handled_signal(int signal_number);
// The three that ask the program to stop: relayed as SIGINT.
bool is_interrupt_signal(int signal_number);
// Core-dumping signals (SIGQUIT, SIGXCPU, SIGXFSZ and the faults).
bool dumps_core(int signal_number);

// Blocks every handled signal; stores the previous mask in old_mask unless
// it is null.
void block_handled_signals(sigset_t* old_mask);
void restore_signal_mask(const sigset_t* old_mask);

// The first signal that ended a launch before its program started (0 while
// none did). Set by the signal handler; the unpacker stops when it sees it.
extern volatile sig_atomic_t interrupting_signal;

// Ends the process by signal_number as if it had not been handled: default
// action restored, the signal unblocked, no core file of the launcher.
// Falls back to exit status 128 + signal_number when the signal does not
// end the process.
[[noreturn]] void end_by_signal(int signal_number);
