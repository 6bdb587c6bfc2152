// The launcher's failure exits, for every layer above the directory code:
// a failure of the launcher itself is one line (base/report_line.h), then
// the launcher ends with exit status 2 (or, when a signal interrupted the
// launch, by that signal) after its target directory, if it made one, has
// been removed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/report_line.h"

// "<text>" on standard output, then the failure exit.
[[noreturn]] void fatal_message(const char* text);
// "<before><name escaped><after>" on standard output, then the failure exit.
[[noreturn]] void fatal_message_naming(const char* before, const char* name, const char* after);
// "<before><number in decimal><after>" on standard output, then the failure exit.
[[noreturn]] void fatal_number(const char* before, uint64_t number, const char* after);

// "<before><name escaped><after>", and ": <error text>" unless error_number
// is 0, on standard error; then the failure exit.
[[noreturn]] void fatal_error_naming(const char* before, const char* name, const char* after, int error_number);

// "Error, couldn't unpack file to target path '<path>'.: <errno text>" on
// standard error, then the failure exit.
[[noreturn]] void fatal_unpack_failure(const char* path);

// "Error, failed to open '<path>' for writing.: <errno text>" on standard
// error, then the failure exit.
[[noreturn]] void fatal_open_for_writing(const char* path);

// A signal ended the launch before its program started: one line saying
// so, then the failure exit, which ends the launcher by that signal.
[[noreturn]] void fatal_interrupted();

// Before a failure message: no signal handler runs from here on, and a
// message written to a closed pipe fails quietly instead of killing the
// launcher before it has removed its directory.
void prepare_failure_exit();

// Closes what the unpacker had open, removes the target directory, and
// ends the launcher: by the interrupting signal if there was one, else
// with exit status 2.
[[noreturn]] void exit_launch_failure();

// Set while a thread beside the main one writes the unpacked files:
// exit_launch_failure calls it on the main thread before the descriptors
// close and the target directory goes, to have that thread write nothing
// more. It returns promptly, whatever the thread is in.
extern void (*before_failure_removal)();

#ifdef MORVAX_FUZZING
// Fuzzing builds only: called first by exit_launch_failure, so that a fuzz
// target can return to its next input (it does not return here).
extern void (*failure_exit_hook)();
#endif
