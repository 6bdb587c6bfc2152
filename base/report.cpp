/*
 * Ends the launch after a failure. Each fatal_ function writes one message line to standard output
 * or standard error, then calls exit_launch_failure, which removes the target directory and exits.
 * With SIGPIPE ignored, a write to a closed reader fails with EPIPE instead of killing the process
 * before the removal.
 */
#include "base/report.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "base/signals.h"
#include "base/target_directory.h"

void prepare_failure_exit() {
  block_handled_signals(nullptr);
  (void)set_signal_action(SIGPIPE, ignoring_action());
}

#ifdef MORVAX_FUZZING
void (*failure_exit_hook)() = nullptr;
#endif

void (*before_failure_removal)() = nullptr;

void exit_launch_failure() {
#ifdef MORVAX_FUZZING
  if (failure_exit_hook != nullptr) failure_exit_hook();
#endif
  prepare_failure_exit();
  // The hook runs with handled signals blocked, before anything is closed or removed.
  if (before_failure_removal != nullptr) before_failure_removal();
  // Nothing more is read, and the removal may need the room.
  (void)close(STDIN_FILENO);
  close_descriptors_but_target_directory();
  remove_target_directory();
  // A recorded interrupting signal goes to end_by_signal. _exit(2) covers every other case, and
  // also the case where that call returns.
  if (interrupting_signal != 0) end_by_signal(interrupting_signal);
  _exit(2);
}

void fatal_message(const char* text) { fatal_message_naming(text, "", ""); }

namespace {

// When error_number is 0, no error text is added. The whole line is written before the exit
// starts.
[[noreturn]] void fail_naming(int descriptor, const char* before, const char* name, const char* after,
                              int error_number) {
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  line_text(&line, before);
  line_escaped(&line, name);
  line_text(&line, after);
  if (error_number != 0) line_error(&line, error_number);
  line_write(&line, descriptor);
  exit_launch_failure();
}

}  // namespace

void fatal_message_naming(const char* before, const char* name, const char* after) {
  fail_naming(STDOUT_FILENO, before, name, after, 0);
}

void fatal_number(const char* before, uint64_t number, const char* after) {
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  line_text(&line, before);
  line_number(&line, number);
  line_text(&line, after);
  line_write(&line, STDOUT_FILENO);
  exit_launch_failure();
}

void fatal_error_naming(const char* before, const char* name, const char* after, int error_number) {
  fail_naming(STDERR_FILENO, before, name, after, error_number);
}

void fatal_unpack_failure(const char* path) {
  // Read first, before any later call can change errno.
  int error_number = errno;
  // A failure that follows from a signal ending the launch is reported as
  // the interruption it is.
  if (interrupting_signal != 0) fatal_interrupted();
  // A zero errno becomes EIO, so this message always names an error.
  fatal_error_naming("Error, couldn't unpack file to target path '", path, "'.",
                     error_number != 0 ? error_number : EIO);
}

void fatal_open_for_writing(const char* path) {
  int error_number = errno;
  if (interrupting_signal != 0) fatal_interrupted();
  // Unlike the unpack case, a zero errno stays 0 here, so no error text is printed.
  fatal_error_naming("Error, failed to open '", path, "' for writing.", error_number);
}

void fatal_interrupted() {
  fatal_error_naming("Error, launch interrupted by a signal before the program started.", "", "", 0);
}
