// Running the application: the child process, its wait, the exit status.
#pragma once

// Runs main_executable_path with argv (argv[0] replaced by the launcher's
// own path), waits for it, cleans up and returns the program's exit code.
// When the program died of a signal, the launcher ends itself by the same
// signal once the target directory is gone.
int launch_child(char** argv);
