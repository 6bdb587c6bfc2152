// The signals the launcher handles, from its start to its end. They are
// blocked from the start (hold_signals); a launch that unpacks installs the
// handler, which only records: before the program runs, a signal ends the
// launch (the unpacker stops at its next step and removes what it wrote).
// The real-time signals stay held while it unpacks, and one that came ends
// it just before the program would start.
// A launch that runs a kept tree installs no handler (some fifty system
// calls spared): what came while the signals were held ends it just before
// the program would start (signal_before_start). Once the program runs,
// the handled signals are blocked and the supervision
// (launcher/supervise.h) takes each from the kernel and decides what it
// means for the program (relay_decision). Nothing here sleeps, waits or
// removes anything in a handler.
#pragma once

#include <signal.h>

#include "base/signals.h"

// Blocks the handled signals, remembers the mask the launcher was started
// with, and gives SIGCHLD its default action if it was ignored (the
// program's exit status would be lost).
void hold_signals();

// Installs forward_signal for every handled signal but the real-time ones
// that was not ignored when the launcher started (an ignored one stays
// ignored, for the program too), ignores SIGXFSZ while unpacking, does what
// hold_signals does unless it was called, remembers the dispositions, and
// unblocks the signals it installed the handler for: those that came while
// they were held reach the handler then. The real-time ones stay held.
void install_signal_forwarding();

// Just before the program starts, the signals blocked: the first handled
// signal that came while it was held, and was neither ignored at start nor
// brought on by the launcher itself; 0 when none did. With the handler
// installed, only the real-time signals were held (it records the others
// itself).
int signal_before_start();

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
  // it (as themselves where the signals are transparent), then the grace
  // period, if there is one, then SIGKILL.
  relay_interrupt,
};
RelayAction relay_decision(int signal_number, const siginfo_t& info, pid_t program);

// The signals the supervision waits for: the handled ones but SIGXFSZ
// (which the launcher ignores); with the handler installed, only those it
// was installed for (not those ignored at start), while held, all of them
// (relay_decision lets those ignored at start go).
SignalSet relayed_signals();

// The signal an interrupt reaches the program as: SIGINT, or the signal
// itself when SIGINT was ignored at start (a background job of a script).
int relay_interrupt_signal(int signal_number);
