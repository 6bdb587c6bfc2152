// Failure reporters. Every failure of the launcher itself ends with exit
// status 2; before it ends, a target directory that the launcher created is
// removed, so that a failed launch leaves nothing behind.
#pragma once

// Prints the formatted text and a newline on standard output, exits 2.
[[noreturn]] void fatal_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "label: error text" on standard error and returns.
void report_errno(const char* label, int error_number);

// report_errno("Error, couldn't unpack file to target path.", errno), exit 2.
[[noreturn]] void fatal_unpack_failure();

// "Error, failed to open '<entry_path>' for writing." on standard error, exit 2.
[[noreturn]] void fatal_open_for_writing();

// Removes the target directory when the launcher created it, then exits 2.
[[noreturn]] void exit_launch_failure();
