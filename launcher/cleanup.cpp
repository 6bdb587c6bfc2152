#include "launcher/cleanup.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "launcher/launch_state.h"

namespace {

SignalAction original_actions[last_signal + 1];
bool action_changed[last_signal + 1];
SignalSet original_mask;
pid_t launcher_pid = 0;
// A session leader alone gets the hang-up of its terminal.
bool launcher_leads_session = false;
// SIGINT ignored at start stays ignored, in the program too: the
// interrupt then goes to the program as the signal that asked for it.
bool interrupt_ignored_at_start = false;

// The child's wait status once a poll or the main wait has reaped it.
volatile sig_atomic_t child_wait_status = 0;
volatile sig_atomic_t child_status_known = 0;

constexpr long grace_interval_nanoseconds = 200000000;
constexpr long grace_limit_seconds = 5;

// Sends a signal to the child unless it has been reaped. Sending and reaping
// both happen with the handled signals blocked, so a nested clean-up cannot
// reap the child between the read of child_pid and the kill.
void signal_child(int signal_number) {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  pid_t pid = child_pid;
  if (pid != 0) (void)kill(pid, signal_number);
  restore_signal_mask(&old_mask);
}

// Whether the kernel sent this signal to the launcher's whole process group,
// so that the program, if it is still in that group, has it already.
bool sent_to_process_group(int signal_number, const siginfo_t* info, pid_t pid) {
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  // A terminal's hang-up goes to its session leader alone.
  if (signal_number == SIGHUP && launcher_leads_session) return false;
  pid_t group = getpgid(pid);
  return group < 0 || group == getpgrp();
}

}  // namespace

void install_signal_forwarding() {
  // With the signals blocked, each action is set and the one it replaces
  // read in one call; one that was ignored gets its ignore back before any
  // signal can arrive (setting SIG_IGN discards what is pending).
  block_handled_signals(&original_mask);
  launcher_pid = getpid();
  launcher_leads_session = getsid(0) == launcher_pid;
  const SignalAction forward = handling_action(forward_signal);
  const SignalAction ignore = ignoring_action();
  for (int signal_number = 1; signal_number <= last_signal; signal_number++) {
    if (!is_handled_signal(signal_number)) continue;
    // A file-size limit met while unpacking must fail the write, not end
    // the launcher before it has removed what it wrote.
    const SignalAction& action = signal_number == SIGXFSZ ? ignore : forward;
    SignalAction original;
    if (exchange_signal_action(signal_number, action, &original) != 0) continue;
    if (is_ignored(original)) {
      (void)set_signal_action(signal_number, original);
      if (signal_number == SIGINT) interrupt_ignored_at_start = true;
      continue;
    }
    // execv gives a handled signal its default action back by itself:
    // the child restores only what it would not.
    original_actions[signal_number] = original;
    action_changed[signal_number] = !is_default(original) || is_ignored(action);
  }

  // An ignored SIGCHLD, inherited from whoever started the launcher, would
  // make the kernel reap the child on its own and lose its exit status.
  SignalAction child_action;
  if (read_signal_action(SIGCHLD, &child_action) == 0 && is_ignored(child_action)) {
    original_actions[SIGCHLD] = child_action;
    action_changed[SIGCHLD] = set_signal_action(SIGCHLD, default_action()) == 0;
  }
  restore_signal_mask(&original_mask);
}

void restore_original_signal_state() {
  for (int signal_number = 1; signal_number <= last_signal; signal_number++) {
    if (action_changed[signal_number]) (void)set_signal_action(signal_number, original_actions[signal_number]);
  }
  restore_signal_mask(&original_mask);
}

// --- Runs in the signal handler ---------------------------------------------

void forward_signal(int signal_number, siginfo_t* info, void* context) {
  (void)context;
  int saved_errno = errno;
  // A signal the launcher brought on itself (a message written to a closed
  // pipe) is nobody else's.
  if (info != nullptr && info->si_code == SI_USER && info->si_pid == launcher_pid) {
    errno = saved_errno;
    return;
  }
  pid_t pid = child_pid;
  if (pid == 0) {
    // No program runs yet: the launch ends. The unpacker stops at its next
    // step, closes its descriptors and removes the directory itself, so
    // nothing is written into the tree after its removal. Before decoding
    // started the signal is let go, as if it had come a moment earlier.
    if (target_directory_state != target_directory_not_permitted && interrupting_signal == 0) {
      interrupting_signal = signal_number;
    }
  } else if (!sent_to_process_group(signal_number, info, pid)) {
    if (is_interrupt_signal(signal_number)) {
      cleanup(interrupt_ignored_at_start ? signal_number : SIGINT);
    } else {
      signal_child(signal_number);
    }
  }
  errno = saved_errno;
}

int poll_child() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  int result = 1;
  pid_t pid = child_pid;
  if (pid != 0) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      child_wait_status = status;
      child_status_known = 1;
      child_pid = 0;
    } else if (reaped < 0 && errno == ECHILD) {
      child_pid = 0;
    } else if (reaped < 0) {
      report_errno("waitpid", errno);
      result = -1;
    } else {
      result = 0;
    }
  }
  restore_signal_mask(&old_mask);
  return result;
}

int reap_child() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  pid_t pid = child_pid;
  if (pid != 0) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      child_wait_status = status;
      child_status_known = 1;
    }
    child_pid = 0;
  }
  int result = child_status_known ? static_cast<int>(child_wait_status) : -1;
  restore_signal_mask(&old_mask);
  return result;
}

void cleanup(int interrupt) {
  if (child_pid != 0) {
    if (interrupt != 0) signal_child(interrupt);
    int polled = poll_child();
    if (polled == 0) {
      // The grace period is counted in intervals, not measured: a sleep cut
      // short by a signal still counts as a whole one.
      long seconds = 0;
      long nanoseconds = 0;
      for (;;) {
        polled = poll_child();
        if (polled != 0) break;
        struct timespec interval = {0, grace_interval_nanoseconds};
        (void)nanosleep(&interval, nullptr);
        nanoseconds += grace_interval_nanoseconds;
        if (nanoseconds >= 1000000000) {
          seconds += 1;
          nanoseconds -= 1000000000;
        }
        if (seconds >= grace_limit_seconds) {
          polled = 0;
          break;
        }
      }
    }
    // Still running, or the poll failed: kill it. The main wait reaps it.
    if (polled != 1) signal_child(SIGKILL);
  }
  remove_target_directory();
}
