// Running the application: the child process, its wait, the exit status.
#pragma once

// Runs main_executable_path with argv (argv[0] replaced by the launcher's
// own path), waits for it, cleans up and returns the launcher's exit
// status: the child's exit code, or 128 plus the signal that ended it.
int launch_child(char** argv);

// The exit status that a shell would report for a wait status.
int exit_status_of(int wait_status);
