// The signals the launcher handles, from its start to its end. The handler
// only records: before the program runs, a signal ends the launch (the
// unpacker stops at its next step and removes what it wrote); once the
// program runs, the handled signals are blocked and the supervision
// (launcher/supervise.h) takes each from the kernel and decides what it
// means for the program (relay_decision). Nothing here sleeps, waits or
// removes anything in a handler.
#pragma once

#include <signal.h>

#include "base/signals.h"

// Installs forward_signal for every handled signal that was not ignored
// when the launcher started (an ignored one stays ignored, for the program
// too), ignores SIGXFSZ while unpacking, gives SIGCHLD its default action
// if it was ignored (the program's exit status would be lost), and
// remembers the dispositions and the mask the launcher was started with.
void install_signal_forwarding();

// Gives the current process the dispositions and the signal mask that the
// launcher was started with (in the child, before it executes the program):
// the dispositions that execv does not give back by itself, the handled
// signals' defaults being among those it does.
void restore_original_signal_state();

// The handler: records the first signal that came once decoding had
// started (interrupting_signal); before that the signal is let go, as if
// it had come a moment earlier.
void forward_signal(int signal_number, siginfo_t* info, void* context);

// What a signal the launcher received while the program runs asks of it.
enum RelayAction {
  // Nothing: the launcher brought it on itself, or the kernel sent it to
  // the whole process group, which the program is still in (a terminal's
  // ^C or ^\): the launcher waits as a shell waits for its foreground job.
  relay_nothing,
  // Passed on as itself (SIGHUP, SIGUSR1, SIGPIPE, ...).
  relay_as_itself,
  // SIGINT, SIGQUIT and SIGTERM: passed on as relay_interrupt_signal gives
  // it, then the grace period, then SIGKILL.
  relay_interrupt,
};
RelayAction relay_decision(int signal_number, const siginfo_t& info, pid_t program);

// The signals the launcher relays: the handled ones it installed its
// handler for (not those ignored at start, nor SIGXFSZ, which it ignores).
SignalSet relayed_signals();

// The signal an interrupt reaches the program as: SIGINT, or the signal
// itself when SIGINT was ignored at start (a background job of a script).
int relay_interrupt_signal(int signal_number);
