/*
 * Builds one message line in a MessageLine's fixed buffer and writes it with write(2). line_start
 * empties the buffer, the line_ helpers append plain text, escaped names, decimal numbers or error
 * text, and line_write adds the newline and sends the line. An append that does not fit is cut
 * short instead of overflowing, and the last byte is always kept for the newline. report_errno
 * chains these steps into a single errno report.
 */
#include "base/report_line.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/decimal_text.h"

void line_start(MessageLine* line) { line->length = 0; }

static void line_bytes(MessageLine* line, const char* bytes, size_t count) {
  // The last byte stays free for the newline.
  size_t room = sizeof line->bytes - 1 - line->length;
  // What does not fit is dropped without notice, so a very long escaped path truncates the line
  // instead of failing.
  if (count > room) count = room;
  memcpy(line->bytes + line->length, bytes, count);
  line->length += count;
}

void line_text(MessageLine* line, const char* text) { line_bytes(line, text, strlen(text)); }

void line_escaped(MessageLine* line, const char* untrusted) {
  static const char hex[] = "0123456789abcdef";
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(untrusted); *byte != '\0'; byte++) {
    if (*byte == '\\') {
      // Doubled: "\\x0a" is then a name's backslash and "x0a", never its
      // newline.
      line_bytes(line, "\\\\", 2);
    } else if (*byte >= 0x20 && *byte < 0x7f) {
      line_bytes(line, reinterpret_cast<const char*>(byte), 1);
    } else {
      // For example, byte 0x0a becomes \x0a: the high nibble 0 picks '0' and the low nibble 10
      // picks 'a'.
      const char escaped[4] = {'\\', 'x', hex[*byte >> 4], hex[*byte & 15]};
      line_bytes(line, escaped, sizeof escaped);
    }
  }
}

void line_number(MessageLine* line, uint64_t number) {
  char digits[decimal_text_capacity];
  line_text(line, unsigned_decimal_text(number, digits));
}

void line_error(MessageLine* line, int error_number) {
  line_text(line, ": ");
  line_text(line, error_text(error_number));
}

void line_write(MessageLine* line, int descriptor) {
  // Always in bounds, because line_bytes never fills the last byte.
  line->bytes[line->length++] = '\n';
  const char* cursor = line->bytes;
  size_t remaining = line->length;
  while (remaining > 0) {
    ssize_t written = write(descriptor, cursor, remaining);
    // A write interrupted by a signal is retried. Any other error, or a write that makes no
    // progress, gives up and leaves the rest unwritten.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    cursor += written;
    remaining -= static_cast<size_t>(written);
  }
  // Takes the newline back out of the count, so length again covers only the text the caller
  // built.
  line->length -= 1;
}

const char* error_text(int error_number) {
#ifdef __GLIBC__
  // glibc's strerror may format into a buffer; strerrordesc_np only reads
  // a table.
  const char* text = strerrordesc_np(error_number);
  return text != nullptr ? text : "Unknown error";
#else
  // musl's strerror only reads a table.
  return strerror(error_number);
#endif
}

void report_errno(const char* label, int error_number) {
  MessageLine line;
  line_start(&line);
  line_text(&line, label);
  line_error(&line, error_number);
  line_write(&line, STDERR_FILENO);
}
