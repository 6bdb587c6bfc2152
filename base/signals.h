// The signals the launcher handles, their state at start, and how the
// launcher ends itself by a signal. Everything here is async-signal-safe.
//
// Dispositions and masks go to the kernel directly, in its own layout: the
// C libraries keep some real-time signals for themselves (glibc 32 and 33,
// musl 32 to 34) and refuse them, but a launcher built on either must treat
// signal 34, which glibc programs know as SIGRTMIN, like any other.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <time.h>

// Bit n - 1 stands for signal n, as in the kernel.
typedef uint64_t SignalSet;
constexpr SignalSet signal_bit(int signal_number) { return SignalSet{1} << (signal_number - 1); }
constexpr int last_signal = 64;

// A disposition in the kernel's layout.
struct SignalAction {
  void* handler;  // SIG_DFL, SIG_IGN or the handler
  uint64_t flags;
  void (*restorer)();
  SignalSet mask;
};
typedef void (*SignalHandler)(int, siginfo_t*, void*);

SignalAction default_action();
SignalAction ignoring_action();
// Runs handler with its signal information; no SA_RESTART, so a blocking
// call it interrupts fails with EINTR.
SignalAction handling_action(SignalHandler handler);
bool is_ignored(const SignalAction& action);

// 0 on success, -1 with errno.
int read_signal_action(int signal_number, SignalAction* action);
int set_signal_action(int signal_number, const SignalAction& action);
// Sets the action and stores the one it replaces in old.
int exchange_signal_action(int signal_number, const SignalAction& action, SignalAction* old);
bool is_default(const SignalAction& action);

// Every signal whose default action ends a process, except the faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) and SIGABRT, which only
// the launcher's own code could cause, and 32 and 33, which glibc keeps for
// itself; SIGKILL and SIGSTOP cannot be caught.
bool is_handled_signal(int signal_number);
// The three that ask the program to stop: relayed as SIGINT.
bool is_interrupt_signal(int signal_number);
// Core-dumping signals (SIGQUIT, SIGXCPU, SIGXFSZ and the faults).
bool dumps_core(int signal_number);

// The set of every handled signal.
SignalSet handled_signals();

// Blocks every handled signal; stores the previous mask in old_mask unless
// it is null.
void block_handled_signals(SignalSet* old_mask);
void restore_signal_mask(const SignalSet* old_mask);

// Takes the next signal of set from those pending (set blocked), waiting
// up to timeout (for ever when null); its number, or -1 when none came.
int take_pending_signal(SignalSet set, siginfo_t* info, const struct timespec* timeout);

// The first signal that ended a launch before its program started (0 while
// none did). Set by the signal handler; the unpacker stops when it sees it.
extern volatile sig_atomic_t interrupting_signal;

// Ends the process by signal_number as if it had not been handled: default
// action restored, the signal unblocked, no core file of the launcher.
// Falls back to exit status 128 + signal_number when the signal does not
// end the process.
[[noreturn]] void end_by_signal(int signal_number);
