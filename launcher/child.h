// Starting the application: the program's arguments and environment, and
// the child process that executes it.
#pragma once

#include <sys/types.h>

// What the program finds: MORVAX_ONEFILE_DIRECTORY (the directory that
// holds the launcher) and MORVAX_ORIGINAL_ARGV0 in its environment, and
// the launcher's own path as its argv[0]. Returns the argument vector to
// start it with (argv itself, or one of the path alone when argv is empty).
char** prepare_program_start(char** argv);

// Starts the program as name relative to the open directory, not by its
// path: for a directory whose parent others may write, where the path may
// lead elsewhere by the time the program starts. The descriptor must be
// inherited (a script's interpreter opens the program through it).
void start_program_through(int directory, const char* name);

// Executes main_executable_path in a child process with argv, the signal
// state the launcher was started with and the current environment; a
// program still busy for writing is tried 10 times, 100 ms apart. Returns
// the child's process id once the program runs, with the handled signals
// and SIGCHLD blocked for the supervision; every failure ends the launch.
pid_t start_program(char** argv);
