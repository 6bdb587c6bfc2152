#include "paths/template_names.h"

#include <string.h>
#include <strings.h>

#include "paths/path_template.h"

namespace {

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Digits at text, from minimum to maximum of them: how many, or 0.
size_t digits_at(const char* text, size_t minimum, size_t maximum) {
  size_t count = 0;
  while (count < maximum && text[count] >= '0' && text[count] <= '9') count++;
  return count >= minimum ? count : 0;
}

// Whether name, from its start to its end, is a value the template piece
// (ending at its NUL) expands to; the first {PID}'s value in *pid. Each
// placeholder's value has a bounded set of lengths, tried from the longest,
// and each piece of literal text matches itself: at most a few placeholders
// deep, as many as the template holds.
bool matches_from(const char* name, const char* piece, long* pid, int budget) {
  if (budget <= 0) return false;
  while (*piece != '\0' && *piece != '{') {
    if (*name++ != *piece++) return false;
  }
  if (*piece == '\0') return *name == '\0';
  const char* rest = nullptr;
  const Placeholder* placeholder = placeholder_at(piece, &rest);
  if (placeholder == nullptr) return false;
  switch (placeholder->value) {
    case placeholder_value_random: {
      for (int i = 0; i < 11; i++) {
        if (!is_base64url(name[i])) return false;
      }
      return matches_from(name + 11, rest, pid, budget - 1);
    }
    case placeholder_value_time_us:
      return digits_at(name, 6, 6) == 6 && matches_from(name + 6, rest, pid, budget - 1);
    case placeholder_value_time: {
      size_t seconds = digits_at(name, 1, 19);
      if (seconds == 0 || name[seconds] != '_') return false;
      for (size_t micro = digits_at(name + seconds + 1, 1, 6); micro > 0; micro--) {
        if (matches_from(name + seconds + 1 + micro, rest, pid, budget - 1)) return true;
      }
      return false;
    }
    case placeholder_value_pid: {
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
    case placeholder_value_text:
      return false;
  }
  return false;
}

bool matches_template_name(const char* name, const char* piece, long* pid) {
  return is_template_leftover_name(name, piece, pid);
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
  for (const char* c = piece; *c != '\0';) {
    if (*c == '/') return false;
    if (*c != '{') {
      c++;
      continue;
    }
    const Placeholder* placeholder = placeholder_at(c, &c);
    if (placeholder == nullptr || !placeholder->per_launch || placeholder->value == placeholder_value_text) {
      return false;
    }
    per_launch = true;
  }
  return per_launch;
}

bool template_piece_is_built_in(const char* piece) {
  const char* built_in = template_last_component(built_in_target_template);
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

LeftoverPattern template_leftovers(const char* piece) {
  return {matches_template_name, piece, leftover_stale_after_seconds + 1, nullptr,
          template_piece_is_built_in(piece) ? leftover_proof_mark_or_name : leftover_proof_mark};
}
