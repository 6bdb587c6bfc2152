#include "launcher/signal_relay.h"

#include <unistd.h>

#include "base/signals.h"
#include "base/target_directory.h"

namespace {

SignalAction original_actions[last_signal + 1];
bool action_changed[last_signal + 1];
SignalSet original_mask;
pid_t launcher_pid = 0;
// The handled signals blocked from the start, the handlers not installed
// (a launch that runs a kept tree installs none).
bool signals_held = false;
bool handlers_installed = false;
// With the handlers installed: the handled signals that were ignored at
// start (each stays ignored, for the program too).
SignalSet ignored_when_installed = 0;
// The signals the supervision waits for.
SignalSet handled_here = 0;

// The real-time signals, which programs send among themselves and no
// terminal, service manager or kernel sends to end a launch, stay held
// while a launch unpacks rather than each get a handler: 31 system calls
// fewer, a twentieth of a small launch's start. One that comes ends the
// launch once the unpacking is done, just before the program would start
// (signal_before_start), as for a launch that runs a kept tree.
constexpr int first_realtime_signal = 34;
bool held_while_unpacking(int signal_number) { return signal_number >= first_realtime_signal; }
SignalSet realtime_signals() {
  SignalSet realtime = 0;
  for (int signal_number = first_realtime_signal; signal_number <= last_signal; signal_number++) {
    realtime |= signal_bit(signal_number);
  }
  return realtime;
}

// Whether signal_number was ignored when the launcher started. While the
// signals are held, the launcher has changed no handled signal's
// disposition: the kernel's is the one it started with.
bool ignored_at_start(int signal_number) {
  if (handlers_installed && !held_while_unpacking(signal_number)) {
    return (ignored_when_installed & signal_bit(signal_number)) != 0;
  }
  SignalAction action;
  return read_signal_action(signal_number, &action) == 0 && is_ignored(action);
}

bool sent_by_launcher(const siginfo_t& info) { return info.si_code == SI_USER && info.si_pid == launcher_pid; }

}  // namespace

void hold_signals() {
  block_handled_signals(&original_mask);
  signals_held = true;
  launcher_pid = getpid();
  // An ignored SIGCHLD, inherited from whoever started the launcher, would
  // make the kernel reap the child on its own and lose its exit status.
  SignalAction child_action;
  if (read_signal_action(SIGCHLD, &child_action) == 0 && is_ignored(child_action)) {
    original_actions[SIGCHLD] = child_action;
    action_changed[SIGCHLD] = set_signal_action(SIGCHLD, default_action()) == 0;
  }
  // Those ignored at start are told apart when they come; SIGXFSZ, whose
  // write fails instead, stays pending and is not the program's.
  handled_here = handled_signals() & ~signal_bit(SIGXFSZ);
}

void install_signal_forwarding() {
  // With the signals blocked, each action is set and the one it replaces
  // read in one call; one that was ignored gets its ignore back before any
  // signal can arrive (setting SIG_IGN discards what is pending).
  if (!signals_held) hold_signals();
  handled_here = 0;
  ignored_when_installed = 0;
  const SignalAction forward = handling_action(forward_signal);
  const SignalAction ignore = ignoring_action();
  for (int signal_number = 1; signal_number <= last_signal; signal_number++) {
    if (!is_handled_signal(signal_number)) continue;
    if (held_while_unpacking(signal_number)) {
      handled_here |= signal_bit(signal_number);
      continue;
    }
    // A file-size limit met while unpacking must fail the write, not end
    // the launcher before it has removed what it wrote.
    const SignalAction& action = signal_number == SIGXFSZ ? ignore : forward;
    SignalAction original;
    if (exchange_signal_action(signal_number, action, &original) != 0) continue;
    if (is_ignored(original)) {
      (void)set_signal_action(signal_number, original);
      ignored_when_installed |= signal_bit(signal_number);
      continue;
    }
    // execv gives a handled signal its default action back by itself:
    // the child restores only what it would not.
    original_actions[signal_number] = original;
    action_changed[signal_number] = !is_default(original) || is_ignored(action);
    if (!is_ignored(action)) handled_here |= signal_bit(signal_number);
  }
  handlers_installed = true;
  // What came while the signals were held reaches the handler now; the
  // real-time ones stay held.
  signals_held = false;
  const SignalSet unpacking_mask = original_mask | (handled_here & realtime_signals());
  restore_signal_mask(&unpacking_mask);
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

int signal_before_start() {
  // One blocked by whoever started the launcher waits for the program, as
  // it would with the handler installed.
  const SignalSet still_held = signals_held ? handled_here : handled_here & realtime_signals();
  const SignalSet held = still_held & ~original_mask;
  if (held == 0) return 0;
  const struct timespec now = {0, 0};
  for (;;) {
    siginfo_t info;
    int signal_number = take_pending_signal(held, &info, &now);
    if (signal_number <= 0) return 0;
    if (!sent_by_launcher(info) && !ignored_at_start(signal_number)) return signal_number;
  }
}

RelayAction relay_decision(int signal_number, const siginfo_t& info, pid_t program) {
  if (sent_by_launcher(info) || ignored_at_start(signal_number)) return relay_nothing;
  if (info.si_code == SI_KERNEL) {
    // The kernel sent it to the launcher's whole process group, and the
    // program has it already if it is still in that group; a terminal's
    // hang-up goes to its session leader alone.
    bool to_session_leader = signal_number == SIGHUP && getsid(0) == launcher_pid;
    pid_t group = getpgid(program);
    if (!to_session_leader && (group < 0 || group == getpgrp())) return relay_nothing;
  }
  return is_interrupt_signal(signal_number) ? relay_interrupt : relay_as_itself;
}

SignalSet relayed_signals() { return handled_here; }

// SIGINT ignored at start stays ignored, in the program too: the interrupt
// then goes to the program as the signal that asked for it.
int relay_interrupt_signal(int signal_number) { return ignored_at_start(SIGINT) ? signal_number : SIGINT; }
