// Signal forwarding, stopping the child, and removal of the target directory.
// Everything here may run inside the signal handler, so it calls only
// async-signal-safe functions and allocates nothing.
#pragma once

#include <csignal>

// Installs forward_signal for SIGINT, SIGQUIT and SIGTERM, remembering the
// dispositions and the signal mask the launcher was started with.
void install_signal_forwarding();

// Gives the current process the dispositions and the signal mask that the
// launcher was started with (in the child, before it executes the program).
void restore_original_signal_state();

// Blocks SIGINT, SIGQUIT and SIGTERM; stores the previous mask in old_mask
// unless it is null.
void block_forwarded_signals(sigset_t* old_mask);
void restore_signal_mask(const sigset_t* old_mask);

// The handler: relays an interrupt to the child (unless the kernel itself
// sent the signal, as the terminal does to the whole process group) and
// runs the clean-up.
void forward_signal(int signal_number, siginfo_t* info, void* context);

// Stops the child if one is still running (SIGINT first when send_interrupt,
// then up to five seconds of grace, then SIGKILL) and removes the target
// directory once decoding has started.
void cleanup(bool send_interrupt);

// Polls the child once without blocking. Reaps it when it has ended, keeping
// its wait status. Returns 1 when there is no child left, 0 while it runs,
// -1 on an unexpected error (reported as "waitpid").
int poll_child();

// Reaps the child if no clean-up has done so yet; returns its wait status,
// or -1 when it could not be had.
int reap_child();

// Removes everything below path and then path itself. Never follows a
// symbolic link, the top directory included. Returns 0 when every entry
// below path was removed (path itself may remain), -1 at the first failure,
// which ends the removal and leaves what was not yet visited.
int remove_directory_tree(const char* path);

// Removes the target directory if this launcher created it; afterwards the
// target directory is never created again.
void remove_target_directory();
