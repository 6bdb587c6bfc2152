#include "launcher/signal_relay.h"

#include <unistd.h>

#include "base/prefault.h"
#include "base/signals.h"
#include "base/target_directory.h"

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
// The signals whose handler is forward_signal.
SignalSet handled_here = 0;

}  // namespace

void install_signal_forwarding() {
  // With the signals blocked, each action is set and the one it replaces
  // read in one call; one that was ignored gets its ignore back before any
  // signal can arrive (setting SIG_IGN discards what is pending).
  // Every action is written below: their pages present in one step.
  prefault_pages(original_actions, sizeof original_actions);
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
    if (!is_ignored(action)) handled_here |= signal_bit(signal_number);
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
  // A signal the launcher brought on itself (a message written to a closed
  // pipe) is nobody else's.
  if (info != nullptr && info->si_code == SI_USER && info->si_pid == launcher_pid) return;
  if (target_directory_state != target_directory_not_permitted && interrupting_signal == 0) {
    interrupting_signal = signal_number;
  }
}

// --- Runs in the main flow ----------------------------------------------------

RelayAction relay_decision(int signal_number, const siginfo_t& info, pid_t program) {
  if (info.si_code == SI_USER && info.si_pid == launcher_pid) return relay_nothing;
  if (info.si_code == SI_KERNEL) {
    // The kernel sent it to the launcher's whole process group, and the
    // program has it already if it is still in that group; a terminal's
    // hang-up goes to its session leader alone.
    bool to_session_leader = signal_number == SIGHUP && launcher_leads_session;
    pid_t group = getpgid(program);
    if (!to_session_leader && (group < 0 || group == getpgrp())) return relay_nothing;
  }
  return is_interrupt_signal(signal_number) ? relay_interrupt : relay_as_itself;
}

SignalSet relayed_signals() { return handled_here; }

int relay_interrupt_signal(int signal_number) { return interrupt_ignored_at_start ? signal_number : SIGINT; }
