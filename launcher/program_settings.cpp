#include "launcher/program_settings.h"

#include <string.h>
#include <sys/mman.h>

#include "base/report.h"
#include "paths/environment.h"
#include "paths/program_location.h"
#include "payload_data/launch_settings.h"

namespace {

// Texts and the argument vector live in one mapping, made only when there
// is something to put there, and never given back: the environment points
// into it.
char* arena = nullptr;
size_t arena_used = 0;

void* take(size_t size) {
  size = (size + 15) & ~static_cast<size_t>(15);
  void* at = arena + arena_used;
  arena_used += size;
  return at;
}

// The length of the value the variable named by "NAME=..." has now (0 when
// unset).
size_t current_value_length(const char* name_and_value) {
  const char* equals = strchr(name_and_value, '=');
  if (equals == nullptr) return 0;
  const char* current = find_environment_value(name_and_value, static_cast<size_t>(equals - name_and_value));
  return current == nullptr ? 0 : strlen(current);
}

}  // namespace

ProgramSettings read_program_settings(const unsigned char* bytes, uint64_t length) {
  const LaunchChoices choices = read_launch_choices(bytes, length);
  return {bytes, length, choices.argv0_program, choices.signals_transparent, choices.grace_seconds};
}

char** apply_program_settings(char** argv, const char* directory, int directory_descriptor, const char* program_path,
                              const ProgramSettings& settings) {
  set_environment_value("MORVAX_TARGET_DIRECTORY", directory);
  // A process the program leaves running keeps the directory while it
  // keeps this descriptor open.
  if (directory_descriptor >= 0) set_env_number("MORVAX_TARGET_DIRECTORY_FD", directory_descriptor);
  const unsigned char* bytes = settings.bytes;
  const uint64_t length = settings.length;
  if (length == 0) {
    if (settings.argv0_program) argv[0] = const_cast<char*>(program_path);
    return argv;
  }

  // What the texts and the vector take.
  size_t directory_length = strlen(directory);
  size_t user_arguments = 0;
  while (argv[user_arguments] != nullptr) user_arguments++;
  size_t stored_arguments = 0;
  size_t needed = 0;
  // A variable added to grows by each value added to it before: every
  // addition is given room for all of them and what it inherited.
  size_t added = 0;
  size_t additions = 0;
  size_t inherited = 0;
  uint64_t at = 0;
  LaunchSetting setting;
  while (next_launch_setting(bytes, length, &at, &setting)) {
    const char* value = setting.value;
    const bool is_arg = setting.kind == launch_setting_kind_arg;
    const bool joined =
        setting.kind == launch_setting_kind_env_prepend || setting.kind == launch_setting_kind_env_append;
    if (is_arg) stored_arguments++;
    if (is_arg || joined || setting.kind == launch_setting_kind_env) {
      needed += strlen(value) + launch_value_length(value, directory_length) + 32;
    }
    if (joined) {
      added += launch_value_length(value, directory_length) + 1;
      additions++;
      inherited += current_value_length(value) + 1;
    }
  }
  needed += additions * (added + inherited + 32);
  needed += (user_arguments + stored_arguments + 1) * sizeof(char*) + 16;
  void* mapping = mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) fatal_message("Error, couldn't allocate memory.");
  arena = static_cast<char*>(mapping);
  arena_used = 0;

  char** vector = static_cast<char**>(take((user_arguments + stored_arguments + 1) * sizeof(char*)));
  size_t count = 0;
  vector[count++] = settings.argv0_program ? const_cast<char*>(program_path) : argv[0];
  at = 0;
  while (next_launch_setting(bytes, length, &at, &setting)) {
    const char* value = setting.value;
    if (setting.kind == launch_setting_kind_arg) {
      char* expanded = static_cast<char*>(take(launch_value_length(value, directory_length) + 1));
      expand_launch_value(expanded, value, directory);
      vector[count++] = expanded;
      continue;
    }
    const LaunchSettingKind variable = setting.kind;
    if (variable != launch_setting_kind_env && variable != launch_setting_kind_env_prepend &&
        variable != launch_setting_kind_env_append) {
      continue;
    }
    // The name as it is, the value expanded.
    const char* equals = strchr(value, '=');
    if (equals == nullptr) continue;
    size_t name_length = static_cast<size_t>(equals - value);
    char* name = static_cast<char*>(take(name_length + 1));
    memcpy(name, value, name_length);
    name[name_length] = '\0';
    size_t expanded_length = launch_value_length(equals + 1, directory_length);
    char* expanded = static_cast<char*>(take(expanded_length + 1));
    expand_launch_value(expanded, equals + 1, directory);
    const char* current = variable == launch_setting_kind_env ? nullptr : find_environment_value(name, name_length);
    if (current == nullptr || current[0] == '\0') {
      set_environment_value(name, expanded);
      continue;
    }
    // Joined with ":", as PATH-like lists are.
    size_t current_length = strlen(current);
    char* joined = static_cast<char*>(take(expanded_length + 1 + current_length + 1));
    const char* first = variable == launch_setting_kind_env_prepend ? expanded : current;
    const char* second = variable == launch_setting_kind_env_prepend ? current : expanded;
    stpcpy(stpcpy(stpcpy(joined, first), ":"), second);
    set_environment_value(name, joined);
  }
  for (size_t i = 1; i < user_arguments; i++) vector[count++] = argv[i];
  vector[count] = nullptr;
  return vector;
}
