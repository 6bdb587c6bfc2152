// Signal forwarding and stopping the child. Everything here may run inside
// the signal handler, so it calls only async-signal-safe functions and
// allocates nothing.
#pragma once

#include <signal.h>

// Installs forward_signal for every handled signal that was not ignored
// when the launcher started (an ignored one stays ignored, for the program
// too), ignores SIGXFSZ while unpacking, and remembers the dispositions and
// the mask the launcher was started with.
void install_signal_forwarding();

// Gives the current process the dispositions and the signal mask that the
// launcher was started with (in the child, before it executes the program):
// the dispositions that execv does not give back by itself, the handled
// signals' defaults being among those it does.
void restore_original_signal_state();

// The handler. While the program runs: a signal the kernel sent to the
// whole process group (a terminal's ^C or hang-up), which the program got as
// well, is not sent again and the launcher keeps waiting; any other is
// passed on: SIGINT, SIGQUIT and SIGTERM as SIGINT (as themselves when
// SIGINT was ignored at start) followed by the grace period, every other
// signal as itself. Before the program runs, the signal ends the launch:
// the unpacker stops and the target directory is removed.
void forward_signal(int signal_number, siginfo_t* info, void* context);

// Stops the child if one is still running (the interrupt first when
// interrupt is not 0, then up to five seconds of grace, then SIGKILL) and
// removes the target directory.
void cleanup(int interrupt);

// Polls the child once without blocking. Reaps it when it has ended, keeping
// its wait status. Returns 1 when there is no child left, 0 while it runs,
// -1 on an unexpected error (reported as "waitpid").
int poll_child();

// Reaps the child if no clean-up has done so yet; returns its wait status,
// or -1 when it could not be had.
int reap_child();
