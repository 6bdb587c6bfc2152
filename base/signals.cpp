#include "base/signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string.h>

volatile sig_atomic_t interrupting_signal = 0;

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
      // The real-time signals below SIGRTMIN belong to the C library.
      return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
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

void block_handled_signals(sigset_t* old_mask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number = 1; signal_number < NSIG; signal_number++) {
    if (is_handled_signal(signal_number)) sigaddset(&blocked, signal_number);
  }
  (void)sigprocmask(SIG_BLOCK, &blocked, old_mask);
}

void restore_signal_mask(const sigset_t* old_mask) { (void)sigprocmask(SIG_SETMASK, old_mask, nullptr); }

void end_by_signal(int signal_number) {
  if (dumps_core(signal_number)) {
    // The program's core, if any, is the one that matters.
    struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  (void)kill(getpid(), signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}
