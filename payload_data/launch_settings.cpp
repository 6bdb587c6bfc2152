/*
 * Reads the launch settings stored in the payload and expands the "{DIR}" placeholder in their
 * values. next_launch_setting is the one walk over the NUL-terminated key and value pairs, and
 * read_launch_choices folds the scalar settings it yields, the last of each kind winning. For a
 * value, a caller checks it with launch_value_is_valid, sizes a buffer with launch_value_length,
 * then fills it with expand_launch_value; the last two must recognise placeholders the same way,
 * or the written text would overrun the size counted.
 */
#include "payload_data/launch_settings.h"

#include <string.h>
#include <strings.h>

namespace {

constexpr char directory_placeholder[] = "{DIR}";
// Excludes the terminating NUL: 5.
constexpr size_t directory_placeholder_length = sizeof directory_placeholder - 1;

bool is_directory_placeholder(const char* text) {
  // Compares only the placeholder's 5 characters, ignoring case; a shorter text differs at its own
  // NUL.
  return strncasecmp(text, directory_placeholder, directory_placeholder_length) == 0;
}

}  // namespace

// Keys that are not in the table map to the unknown kind, so callers can pass over them.
static LaunchSettingKind kind_of(const char* key) {
  static const struct {
    const char* key;
    LaunchSettingKind kind;
  } kinds[] = {
      {launch_setting_env, launch_setting_kind_env},
      {launch_setting_env_prepend, launch_setting_kind_env_prepend},
      {launch_setting_env_append, launch_setting_kind_env_append},
      {launch_setting_arg, launch_setting_kind_arg},
      {launch_setting_argv0, launch_setting_kind_argv0},
      {launch_setting_signals, launch_setting_kind_signals},
      {launch_setting_grace, launch_setting_kind_grace},
  };
  for (const auto& known : kinds) {
    if (strcmp(key, known.key) == 0) return known.kind;
  }
  return launch_setting_kind_unknown;
}

bool next_launch_setting(const unsigned char* bytes, uint64_t length, uint64_t* at, LaunchSetting* setting) {
  const char* texts[2];
  uint64_t cursor = *at;
  // The key and then the value must each end with a NUL inside length; if a pair is cut short,
  // false is returned and *at is left unchanged.
  for (const char*& text : texts) {
    if (cursor >= length) return false;
    const void* end = memchr(bytes + cursor, '\0', length - cursor);
    if (end == nullptr) return false;
    text = reinterpret_cast<const char*>(bytes + cursor);
    cursor = static_cast<uint64_t>(static_cast<const unsigned char*>(end) - bytes) + 1;
  }
  setting->kind = kind_of(texts[0]);
  setting->key = texts[0];
  setting->value = texts[1];
  *at = cursor;
  return true;
}

LaunchChoices read_launch_choices(const unsigned char* bytes, uint64_t length) {
  LaunchChoices choices = {false, false, launch_grace_default};
  bool grace_given = false;
  uint64_t at = 0;
  LaunchSetting setting;
  while (next_launch_setting(bytes, length, &at, &setting)) {
    if (setting.kind == launch_setting_kind_argv0) {
      // A later argv0 with any other value sets this back to false.
      choices.argv0_program = strcmp(setting.value, launch_setting_program) == 0;
    } else if (setting.kind == launch_setting_kind_signals) {
      choices.signals_transparent = strcmp(setting.value, launch_setting_transparent) == 0;
    } else if (setting.kind == launch_setting_kind_grace) {
      long seconds = 0;
      for (const char* digit = setting.value; *digit >= '0' && *digit <= '9' && seconds <= launch_grace_limit;
           digit++) {
        seconds = seconds * 10 + (*digit - '0');
      }
      choices.grace_seconds = seconds <= launch_grace_limit ? seconds : launch_grace_limit;
      grace_given = true;
    }
  }
  // Transparent without a grace period of its own: the service manager's
  // timeout decides, never the launcher.
  if (choices.signals_transparent && !grace_given) choices.grace_seconds = -1;
  return choices;
}

bool launch_value_is_valid(const char* value) {
  for (const char* c = value; *c != '\0'; c++) {
    if (*c != '{') continue;
    if (!is_directory_placeholder(c)) return false;
    // Skips the placeholder's other four characters; the loop's c++ passes the fifth.
    c += directory_placeholder_length - 1;
  }
  return true;
}

size_t launch_value_length(const char* value, size_t directory_length) {
  size_t length = 0;
  for (const char* c = value; *c != '\0';) {
    // For "{dir}/bin" and a 4-character directory, this gives 4 + 4 = 8.
    if (*c == '{' && is_directory_placeholder(c)) {
      length += directory_length;
      c += directory_placeholder_length;
    } else {
      length += 1;
      c += 1;
    }
  }
  return length;
}

void expand_launch_value(char* out, const char* value, const char* directory) {
  size_t directory_length = strlen(directory);
  for (const char* c = value; *c != '\0';) {
    if (*c == '{' && is_directory_placeholder(c)) {
      // out must hold launch_value_length(value, strlen(directory)) + 1 bytes.
      memcpy(out, directory, directory_length);
      out += directory_length;
      c += directory_placeholder_length;
    } else {
      *out++ = *c++;
    }
  }
  *out = '\0';
}
