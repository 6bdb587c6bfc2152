#include "base/leftover_names.h"

#include <string.h>
#include <strings.h>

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

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The per-launch placeholder at template (just past its "{"), by what its
// value looks like; its length in *length (the name and the "}").
enum TemplateToken { token_pid, token_time, token_time_us, token_random, token_other };

TemplateToken placeholder_at(const char* text, size_t* length) {
  static const struct {
    const char* name;
    TemplateToken token;
  } names[] = {{"PID}", token_pid}, {"TIME}", token_time}, {"TIME_US}", token_time_us}, {"RANDOM}", token_random}};
  for (const auto& known : names) {
    size_t name_length = strlen(known.name);
    if (strncasecmp(text, known.name, name_length) == 0) {
      *length = name_length;
      return known.token;
    }
  }
  return token_other;
}

// Digits at text, from minimum to maximum of them: how many, or 0.
size_t digits_at(const char* text, size_t minimum, size_t maximum) {
  size_t count = 0;
  while (count < maximum && text[count] >= '0' && text[count] <= '9') count++;
  return count >= minimum ? count : 0;
}

// Whether name, from its start to its end, is a value the template piece
// (ending at its NUL) expands to; the first {PID}'s value in *pid. Each
// placeholder has a bounded set of lengths, tried from the longest, and
// each piece of literal text matches itself: at most a few placeholders
// deep, as many as the template holds.
bool matches_from(const char* name, const char* piece, long* pid, int budget) {
  if (budget <= 0) return false;
  while (*piece != '\0' && *piece != '{') {
    if (*name++ != *piece++) return false;
  }
  if (*piece == '\0') return *name == '\0';
  size_t placeholder_length = 0;
  TemplateToken token = placeholder_at(piece + 1, &placeholder_length);
  const char* rest = piece + 1 + placeholder_length;
  switch (token) {
    case token_random: {
      for (int i = 0; i < 11; i++) {
        if (!is_base64url(name[i])) return false;
      }
      return matches_from(name + 11, rest, pid, budget - 1);
    }
    case token_time_us:
      return digits_at(name, 6, 6) == 6 && matches_from(name + 6, rest, pid, budget - 1);
    case token_time: {
      // "<seconds>_<microseconds>", neither padded.
      size_t seconds = digits_at(name, 1, 19);
      if (seconds == 0 || name[seconds] != '_') return false;
      for (size_t micro = digits_at(name + seconds + 1, 1, 6); micro > 0; micro--) {
        if (matches_from(name + seconds + 1 + micro, rest, pid, budget - 1)) return true;
      }
      return false;
    }
    case token_pid: {
      for (size_t length = digits_at(name, 1, 10); length > 0; length--) {
        long saved = *pid;
        long value = 0;
        for (size_t i = 0; i < length; i++) value = value * 10 + (name[i] - '0');
        if (*pid < 0) *pid = value;
        if (matches_from(name + length, rest, pid, budget - 1)) return true;
        *pid = saved;
      }
      return false;
    }
    case token_other:
      return false;
  }
  return false;
}

}  // namespace

bool is_template_leftover_name(const char* name, const char* piece, long* pid) {
  long found = -1;
  // The search is bounded: 8 placeholders at most, tried in a few ways each.
  int placeholders = 0;
  for (const char* c = piece; *c != '\0'; c++) placeholders += *c == '{';
  if (placeholders == 0 || placeholders > 8) return false;
  if (!matches_from(name, piece, &found, placeholders + 1)) return false;
  *pid = found < 0 ? 0 : found;
  return true;
}

bool template_piece_is_sweepable(const char* piece) {
  bool per_launch = false;
  for (const char* c = piece; *c != '\0'; c++) {
    if (*c == '/') return false;
    if (*c != '{') continue;
    size_t length = 0;
    if (placeholder_at(c + 1, &length) == token_other) return false;
    per_launch = true;
    c += length;
  }
  return per_launch;
}

bool template_piece_is_built_in(const char* piece) {
  const char built_in[] = "onefile_{PID}_{TIME_US}_{RANDOM}";
  // The literal text as it is, the names in braces in any case.
  bool in_braces = false;
  size_t i = 0;
  for (; built_in[i] != '\0'; i++) {
    char c = piece[i];
    if (in_braces && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != built_in[i]) return false;
    if (c == '{') in_braces = true;
    if (c == '}') in_braces = false;
  }
  return piece[i] == '\0';
}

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
