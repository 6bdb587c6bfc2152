/*
 * Reports launcher failures and ends the launch with exit status 2; each fatal reporter ends
 * through exit_launch_failure, which first removes a target directory the launcher created.
 */
#include "launcher/report.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/cleanup.h"
#include "launcher/launch_state.h"

void exit_launch_failure() {
  // A signal arriving now must not start a second removal under this one.
  block_forwarded_signals(nullptr);
  if (target_directory_state == target_directory_created) {
    (void)remove_directory_tree(target_directory);
    // Set whether or not the removal succeeded, since its result is discarded.
    target_directory_state = target_directory_abandoned;
  }
  exit(2);
}

void fatal_message(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stdout, format, arguments);
  va_end(arguments);
  fputc('\n', stdout);
  // Flushed before the target directory is removed, so the message appears first.
  fflush(stdout);
  exit_launch_failure();
}

void report_errno(const char* label, int error_number) {
  fprintf(stderr, "%s: %s\n", label, strerror(error_number));
}

void fatal_unpack_failure() {
  report_errno("Error, couldn't unpack file to target path.", errno);
  exit_launch_failure();
}

void fatal_open_for_writing() {
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", entry_path);
  exit_launch_failure();
}
