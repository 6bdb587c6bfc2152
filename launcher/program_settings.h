// The launch settings `morvax build` stored (payload_data/launch_settings.h),
// applied to the program: its environment, its arguments, its argv[0], and
// how its signals are relayed.
#pragma once

#include <stdint.h>

struct ProgramSettings {
  // The stored settings themselves.
  const unsigned char* bytes;
  uint64_t length;
  // argv[0] is the program's own unpacked path, not the launcher's.
  bool argv0_program;
  // Every handled signal reaches the program as itself.
  bool signals_transparent;
  // The grace period after an interrupt, in seconds; -1 (transparent
  // without a stored grace period): the program is never killed.
  long grace_seconds;
};

// From the settings' bytes as `morvax build` stored them.
ProgramSettings read_program_settings(const unsigned char* bytes, uint64_t length);

// Sets MORVAX_TARGET_DIRECTORY to directory, the directory the program runs
// from (as the launch names it to the program), MORVAX_TARGET_DIRECTORY_FD
// to directory_descriptor, the directory's descriptor the program
// inherits, unless it is -1, and every stored variable, with "{DIR}"
// standing for directory; returns the argument vector for the program:
// argv (argv[0] already the launcher's path) with the stored arguments in
// front of the user's and, with argv0_program, program_path as argv[0].
// Ends the launch when the memory for them cannot be had.
char** apply_program_settings(char** argv, const char* directory, int directory_descriptor, const char* program_path,
                              const ProgramSettings& settings);
