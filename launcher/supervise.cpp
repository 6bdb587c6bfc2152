#include "launcher/supervise.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/report_line.h"
#include "base/signals.h"
#include "launcher/signal_relay.h"

namespace {

// By the system call: a process's first call into the vDSO costs two page
// faults and a lookup of its symbols, more than the call itself.
struct timespec monotonic_now() {
  struct timespec now;
  (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now;
}

// later - earlier, or zero when later is not later.
struct timespec time_until(const struct timespec& later, const struct timespec& earlier) {
  struct timespec left = {later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += 1000000000;
  }
  if (left.tv_sec < 0) left = {0, 0};
  return left;
}

}  // namespace

int supervise_program(pid_t program, bool transparent, long grace_seconds) {
  const SignalSet waited = relayed_signals() | signal_bit(SIGCHLD);
  bool in_grace = false;
  bool killed = false;
  struct timespec deadline = {0, 0};
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(program, &status, WNOHANG);
    if (reaped == program) return status;
    if (reaped < 0 && errno != EINTR) {
      report_errno("waitpid", errno);
      if (!killed) (void)kill(program, SIGKILL);
      while (waitpid(program, &status, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      return status;
    }
    struct timespec left;
    const struct timespec* timeout = nullptr;
    if (in_grace) {
      left = time_until(deadline, monotonic_now());
      if (left.tv_sec == 0 && left.tv_nsec == 0) {
        // Still running when its grace is over.
        (void)kill(program, SIGKILL);
        killed = true;
        in_grace = false;
        continue;
      }
      timeout = &left;
    }
    siginfo_t info;
    int signal_number = take_pending_signal(waited, &info, timeout);
    if (signal_number <= 0 || signal_number == SIGCHLD) continue;
    RelayAction action = relay_decision(signal_number, info, program);
    switch (action) {
      case relay_nothing:
        break;
      case relay_as_itself:
        (void)kill(program, signal_number);
        break;
      case relay_interrupt:
        (void)kill(program, transparent ? signal_number : relay_interrupt_signal(signal_number));
        // The first interrupt starts the grace period; later ones do not
        // lengthen it.
        if (!in_grace && !killed && grace_seconds >= 0) {
          in_grace = true;
          deadline = monotonic_now();
          deadline.tv_sec += grace_seconds;
        }
        break;
    }
  }
}
