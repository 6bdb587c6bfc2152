// Running the application: the child process, its wait, the exit status.
#pragma once

// Runs main_executable_path with argv (argv[0] replaced by the launcher's
// own path), waits for it, cleans up and returns the program's exit code.
// When the program died of a signal, the launcher ends itself by the same
// signal once the target directory is gone.
int launch_child(char** argv);

// Starts the program as name relative to the open directory, not by its
// path: for a directory whose parent others may write, where the path may
// lead elsewhere by the time the program starts. The descriptor must be
// inherited (a script's interpreter opens the program through it).
void start_program_through(int directory, const char* name);
