// Path templates such as "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}": the
// table of their placeholders, their expansion and their checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The target directory template of a launcher built without one: a fresh
// directory under the temporary directory for every launch.
inline constexpr char built_in_target_template[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

// What a placeholder's value looks like, as far as a directory's name can
// tell it (the leftover matcher, paths/template_names.h, reads names by it).
enum PlaceholderValue : unsigned char {
  // Any text, a path or what the environment gives: no name tells it.
  placeholder_value_text,
  // The process id: 1 to 10 decimal digits.
  placeholder_value_pid,
  // "<seconds>_<microseconds>", neither padded: 1 to 19 digits, "_", 1 to 6.
  placeholder_value_time,
  // Exactly 6 decimal digits.
  placeholder_value_time_us,
  // Exactly 11 base64url characters.
  placeholder_value_random,
};

// Where an expansion writes (the text so far and the buffer's limit).
struct TemplateOutput;

// One placeholder: its name in braces (in any case), whether every launch
// gives it a fresh value, the shape of that value, and how it expands.
// Expansion, check_path_template, template_is_per_launch, the leftover
// matcher and the command's messages read this table alone: a new
// placeholder is one row.
struct Placeholder {
  const char* name;
  bool per_launch;
  PlaceholderValue value;
  bool (*expand)(TemplateOutput* output);
};
extern const Placeholder path_placeholders[];
extern const size_t path_placeholder_count;

// The placeholder whose "{" is at open, and *after just past its "}";
// nullptr when that "{" is not closed before the next "{" or the end, or
// what it encloses is no placeholder's name.
const Placeholder* placeholder_at(const char* open, const char** after);

// Expands template_text into output (capacity bytes, the NUL included).
// Returns false on a template that check_path_template refuses, a
// placeholder without a value or when the result does not fit; output then holds the NUL-terminated
// text expanded up to the failure, and path_template_failure says which.
bool expand_path_template(char* output, const char* template_text, uint64_t capacity);

enum TemplateFailure : int {
  template_failure_none = 0,
  // The expanded text needs capacity bytes or more.
  template_failure_too_long,
  // {HOME} (or {CACHE_DIR} without an absolute XDG_CACHE_HOME): HOME is
  // unset or not absolute and the user database gives no home.
  template_failure_no_home,
  // {PROGRAM_DIR} of an empty program path.
  template_failure_no_program,
  // A "{" without its "}", or a name in braces that is no placeholder.
  template_failure_unknown_placeholder,
};
// Why the last expand_path_template returned false.
extern TemplateFailure path_template_failure;

// Appends addition behind the NUL-terminated text at the start of buffer.
// Returns false and leaves buffer unchanged when the joined text would need
// capacity bytes or more (the NUL included).
bool append_bounded(char* buffer, const char* addition, uint64_t capacity);

// The generator behind "RANDOM" when neither getrandom nor "/dev/urandom"
// gives bytes: one xorshift32 step (shifts 13 left, 17 right, 5 left) on
// state; returns the new state.
uint32_t xorshift32_next(uint32_t* state);

// Fills bytes from xorshift32 started at seed (0 counts as 1): byte i is the
// low 8 bits of the state after step i + 1.
void fallback_random_bytes(uint32_t seed, unsigned char bytes[8]);

// Writes the 8 bytes as 11 base64url characters (RFC 4648 section 5, no
// padding) and a NUL into out.
void encode_base64url_8(const unsigned char bytes[8], char out[12]);

// Whether a template is one the launcher can take: every "{" closed by a
// "}" before another "{", every name in braces one of the placeholders (in
// any case). A "}" outside braces is a literal.
bool check_path_template(const char* template_text);

// Whether a (checked) template names a fresh directory for every launch:
// it holds a per-launch placeholder ({PID}, {TIME}, {TIME_US}, {RANDOM}).
// Otherwise every launch expands it to the same directory, which is kept:
// the cached mode.
bool template_is_per_launch(const char* template_text);

// The last component of a template: what follows its last "/" outside
// braces (the whole template without one).
const char* template_last_component(const char* template_text);

// 11 fresh random base64url characters and a NUL, as "{RANDOM}" draws
// them, without storing them anywhere.
void draw_random_text(char text[12]);
