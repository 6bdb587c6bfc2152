// Launch settings, stored by `morvax build` in the payload segment (see
// payload_segment.h) and read by every launch: pairs of NUL-terminated key
// and value, in the order they were given.
//
//   "env"     "NAME=VALUE"   set for the program, over what it inherits
//   "env-prepend" "NAME=VALUE"  VALUE, ":" and what the program would
//                            inherit (VALUE alone when that is unset or
//                            empty)
//   "env-append"  "NAME=VALUE"  what it would inherit, ":" and VALUE (the
//                            same otherwise)
//   "arg"     "VALUE"        passed before the user's arguments
//   "argv0"   "program"      the program gets its own unpacked path as its
//                            argv[0] (without it, the launcher's path)
//   "signals" "transparent"  every handled signal reaches the program as
//                            itself, and the launcher kills it only after
//                            a grace period stored with it
//   "grace"   "SECONDS"      the grace period after an interrupt (default 5;
//                            none with "transparent")
//
// Settings are applied in their order, each variable setting to the value
// the ones before it left. In env, env-prepend, env-append and arg values,
// "{DIR}" (in any case) stands for the directory
// the launch runs the program from. Shared by the launcher and the command.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr char launch_setting_env[] = "env";
constexpr char launch_setting_env_prepend[] = "env-prepend";
constexpr char launch_setting_env_append[] = "env-append";
constexpr char launch_setting_arg[] = "arg";
constexpr char launch_setting_argv0[] = "argv0";
constexpr char launch_setting_signals[] = "signals";
constexpr char launch_setting_grace[] = "grace";
constexpr char launch_setting_program[] = "program";
constexpr char launch_setting_transparent[] = "transparent";
constexpr long launch_grace_default = 5;
constexpr long launch_grace_limit = 86400;

// One stored setting, its key known or not (a later morvax's, which this
// launcher passes over).
enum LaunchSettingKind : unsigned char {
  launch_setting_kind_env,
  launch_setting_kind_env_prepend,
  launch_setting_kind_env_append,
  launch_setting_kind_arg,
  launch_setting_kind_argv0,
  launch_setting_kind_signals,
  launch_setting_kind_grace,
  launch_setting_kind_unknown,
};
struct LaunchSetting {
  LaunchSettingKind kind;
  const char* key;
  const char* value;
};

// The next setting at *at in bytes (length of them), and *at past it; false
// at the end, or when what is left is not a key and a value. The one walk
// of the settings' bytes, for the launch and for `morvax list` alike.
bool next_launch_setting(const unsigned char* bytes, uint64_t length, uint64_t* at, LaunchSetting* setting);

// What a launch makes of the settings that are not lists, the last of each
// kind deciding: what the launcher does and what `morvax list` shows.
struct LaunchChoices {
  // argv0 is "program": the program's own unpacked path as its argv[0];
  // any other value, or none, the launcher's path.
  bool argv0_program;
  // signals is "transparent"; any other value, or none, relays them.
  bool signals_transparent;
  // The grace period in seconds: the leading decimal digits of the value
  // (0 without any), launch_grace_limit at most; launch_grace_default
  // without one, and -1 (never killed) for transparent signals without one.
  long grace_seconds;
};
LaunchChoices read_launch_choices(const unsigned char* bytes, uint64_t length);

// Whether every "{" in value begins "{DIR}" (in any case); a "}" outside
// is a literal, as in path templates.
bool launch_value_is_valid(const char* value);

// The length of value with each "{DIR}" replaced by a directory of
// directory_length characters.
size_t launch_value_length(const char* value, size_t directory_length);

// Writes value with each "{DIR}" replaced by directory, and a NUL, to out
// (launch_value_length + 1 bytes).
void expand_launch_value(char* out, const char* value, const char* directory);
