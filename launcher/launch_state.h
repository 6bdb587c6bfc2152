// Process-wide state of one launch, shared by the launch sequence, the entry
// unpacker, the child launch and the signal handler. All of it is zero at
// process start and lives until the process ends.
#pragma once

#include <csignal>

#include "payload/format.h"

extern char target_directory[path_buffer_capacity];
extern char entry_name[entry_name_capacity];
extern char entry_path[path_buffer_capacity];
extern char main_executable_path[path_buffer_capacity];

// The child's process id while it may still run, 0 before and after.
extern volatile sig_atomic_t child_pid;
// Set once when decoding starts: from then on a clean-up removes the
// target directory.
extern volatile sig_atomic_t cleanup_removes_directory;

// Who owns the path in target_directory. The launcher removes only a
// directory that it created itself; a clean-up that runs before the
// directory exists marks it abandoned, so it is never created afterwards.
enum TargetDirectoryState : int {
  target_directory_absent = 0,
  target_directory_created = 1,
  target_directory_abandoned = 2,
};
extern volatile sig_atomic_t target_directory_state;
