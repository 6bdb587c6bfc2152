#include "base/leftover_names.h"

#include <string.h>

namespace {

// Parses the decimal digits at *text (at least one, at most 18), moving
// *text past them.
bool parse_digits(const char** text, long* number) {
  long value = 0;
  int digits = 0;
  while (**text >= '0' && **text <= '9') {
    if (digits++ == 18) return false;
    value = value * 10 + (*(*text)++ - '0');
  }
  *number = value;
  return digits > 0;
}

// Parses "<digits>_<11 base64url characters>" up to the end of text, the
// number into *number; false when text is not exactly that.
bool is_number_then_random_text(const char* text, long* number) {
  long value = 0;
  if (!parse_digits(&text, &value) || *text++ != '_') return false;
  for (int i = 0; i < 11; i++) {
    char c = text[i];
    bool base64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!base64url) return false;
  }
  if (text[11] != '\0') return false;
  *number = value;
  return true;
}

}  // namespace

// Matches "onefile_<digits>_<6 digits>_<11 base64url characters>" and gives
// the process id in it.
bool is_target_directory_name(const char* name, long* pid) {
  if (strncmp(name, "onefile_", 8) != 0) return false;
  const char* cursor = name + 8;
  long value = 0;
  if (!parse_digits(&cursor, &value) || *cursor++ != '_') return false;
  long microseconds = 0;
  const char* time_start = cursor;
  if (!is_number_then_random_text(cursor, &microseconds)) return false;
  // The microseconds are always six digits.
  if (strchr(time_start, '_') - time_start != 6) return false;
  *pid = value;
  return true;
}

// "<base>.partial-<pid>_<11 base64url characters>", base in context.
bool is_sibling_name(const char* name, const char* base, long* pid) {
  size_t base_length = strlen(base);
  if (strncmp(name, base, base_length) != 0 || strncmp(name + base_length, ".partial-", 9) != 0) return false;
  return is_number_then_random_text(name + base_length + 9, pid);
}
