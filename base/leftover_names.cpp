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

// "<base>.partial-<pid>_<11 base64url characters>", base in context.
bool is_sibling_name(const char* name, const char* base, long* pid) {
  size_t base_length = strlen(base);
  if (strncmp(name, base, base_length) != 0 || strncmp(name + base_length, ".partial-", 9) != 0) return false;
  return is_number_then_random_text(name + base_length + 9, pid);
}

namespace {

// 16 lower-case hexadecimal digits at text (what follows them is not
// looked at); stops at the first other character, a NUL included.
bool is_build_digest(const char* text) {
  for (int i = 0; i < 16; i++) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_older_build_name(const char* name, const char* stem) {
  size_t stem_length = strlen(stem);
  if (strncmp(name, stem, stem_length) != 0) return false;
  return is_build_digest(name + stem_length) && name[stem_length + 16] == '\0';
}

bool is_build_sibling_name(const char* name, const char* base, long* pid) {
  if (is_sibling_name(name, base, pid)) return true;
  size_t length = strlen(base);
  if (length < 18 || base[length - 17] != '-' || !is_build_digest(base + length - 16)) return false;
  size_t stem_length = length - 16;
  if (strncmp(name, base, stem_length) != 0 || !is_build_digest(name + stem_length)) return false;
  if (strncmp(name + length, ".partial-", 9) != 0) return false;
  return is_number_then_random_text(name + length + 9, pid);
}
