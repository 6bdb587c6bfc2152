/*
 * Sets dispositions and masks through the kernel's rt_sigaction, rt_sigprocmask and
 * rt_sigtimedwait, called with syscall, and passes SignalAction and SignalSet in the kernel's own
 * layout. Every action built here carries SA_RESTORER with morvax_signal_return, because the raw
 * call supplies no return path of its own. The predicates sort signals into groups.
 * handled_signals folds is_handled_signal into one mask, which callers block around steps a
 * handler must not split. end_by_signal restores the default action and raises the signal again,
 * so the launcher ends as that signal would have ended it.
 */
#include "base/signals.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/arch/machine.h"

volatile sig_atomic_t interrupting_signal = 0;

// What the kernel returns to when a handler returns: rt_sigreturn.
extern "C" void morvax_signal_return();
// Written in assembly so that no compiler-made prologue touches the stack frame the kernel built
// for the handler. The architecture header supplies the instructions.
asm(".text\n"
    ".globl morvax_signal_return\n"
    ".type morvax_signal_return, @function\n"
    "morvax_signal_return:\n" MORVAX_SIGNAL_RETURN_INSTRUCTIONS
    ".size morvax_signal_return, . - morvax_signal_return\n");

namespace {

// These are the kernel's own values for SA_SIGINFO and SA_RESTORER, and its 8-byte mask size, used
// in place of the C library's larger sigset_t.
constexpr uint64_t kernel_sa_siginfo = 4;
constexpr uint64_t kernel_sa_restorer = 0x04000000;
constexpr uint64_t kernel_signal_set_size = sizeof(SignalSet);

}  // namespace

// A null handler means SIG_DFL. The restorer is still set, because the flags carry SA_RESTORER.
SignalAction default_action() { return SignalAction{nullptr, kernel_sa_restorer, morvax_signal_return, 0}; }

SignalAction ignoring_action() {
  // In the kernel's encoding, handler value 1 means SIG_IGN.
  return SignalAction{reinterpret_cast<void*>(1), kernel_sa_restorer, morvax_signal_return, 0};
}

SignalAction handling_action(SignalHandler handler) {
  return SignalAction{reinterpret_cast<void*>(handler), kernel_sa_siginfo | kernel_sa_restorer, morvax_signal_return,
                      0};
}

bool is_ignored(const SignalAction& action) { return action.handler == reinterpret_cast<void*>(1); }

bool is_default(const SignalAction& action) { return action.handler == nullptr; }

int read_signal_action(int signal_number, SignalAction* action) {
  // With a null new action, the call only reads the current one.
  return static_cast<int>(syscall(SYS_rt_sigaction, signal_number, nullptr, action, kernel_signal_set_size));
}

int set_signal_action(int signal_number, const SignalAction& action) {
  return static_cast<int>(syscall(SYS_rt_sigaction, signal_number, &action, nullptr, kernel_signal_set_size));
}

int exchange_signal_action(int signal_number, const SignalAction& action, SignalAction* old) {
  return static_cast<int>(syscall(SYS_rt_sigaction, signal_number, &action, old, kernel_signal_set_size));
}

bool is_handled_signal(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGUSR1:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGSTKFLT:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
      return true;
    default:
      // Covers real-time signals 34 through 64 and leaves out 32 and 33.
      return signal_number >= 34 && signal_number <= last_signal;
  }
}

bool is_interrupt_signal(int signal_number) {
  return signal_number == SIGINT || signal_number == SIGQUIT || signal_number == SIGTERM;
}

bool dumps_core(int signal_number) {
  switch (signal_number) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

SignalSet handled_signals() {
  SignalSet handled = 0;
  // Sets bit n - 1 for each handled signal n; for example, SIGINT (2) sets bit 1.
  for (int signal_number = 1; signal_number <= last_signal; signal_number++) {
    if (is_handled_signal(signal_number)) handled |= signal_bit(signal_number);
  }
  return handled;
}

void block_handled_signals(SignalSet* old_mask) {
  SignalSet blocked = handled_signals();
  (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, old_mask, kernel_signal_set_size);
}

void restore_signal_mask(const SignalSet* old_mask) {
  (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, old_mask, nullptr, kernel_signal_set_size);
}

int take_pending_signal(SignalSet set, siginfo_t* info, const struct timespec* timeout) {
  for (;;) {
    // Returns the number of the signal taken. An expired timeout fails with EAGAIN and so returns
    // -1. EINTR retries with the full timeout again.
    long got = syscall(SYS_rt_sigtimedwait, &set, info, timeout, kernel_signal_set_size);
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return -1;
  }
}

void end_by_signal(int signal_number) {
  if (dumps_core(signal_number)) {
    // The program's core, if any, is the one that matters.
    struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  (void)set_signal_action(signal_number, default_action());
  (void)kill(getpid(), signal_number);
  // If the caller has the signal blocked, the kill stays pending. Unblocking it here delivers it
  // with its default action.
  SignalSet only = signal_bit(signal_number);
  (void)syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, kernel_signal_set_size);
  // Reached only if that delivery did not end the process; for example, SIGTERM (15) gives exit
  // status 143.
  _exit(128 + signal_number);
}
