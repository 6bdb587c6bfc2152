// One line of a message, put together in a fixed buffer and written with
// write(2), so that reporting works inside a signal handler and never
// depends on stdio. Text that comes from outside (entry names, paths) is
// escaped: every byte outside printable ASCII appears as \xNN and a
// backslash as \\, so it can neither drive a terminal nor forge a line,
// and no two names print alike. The leaf of the launcher's
// reporting: the failure exits (base/report.h) and the directory code use
// it alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct MessageLine {
  char bytes[4 * 4096 + 1024];  // room for an escaped path and more
  size_t length;
};

void line_start(MessageLine* line);
void line_text(MessageLine* line, const char* text);
void line_escaped(MessageLine* line, const char* untrusted);
void line_number(MessageLine* line, uint64_t number);
// ": " and the system's text for error_number.
void line_error(MessageLine* line, int error_number);
// Adds the newline and writes the line to descriptor; a failed write is
// ignored.
void line_write(MessageLine* line, int descriptor);

// The system's text for an error number, without allocating.
const char* error_text(int error_number);

// "label: error text" on standard error; returns.
void report_errno(const char* label, int error_number);
