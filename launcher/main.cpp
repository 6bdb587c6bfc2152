// The launcher: unpacks the attached application directory into a fresh
// target directory, runs its main program there with the launcher's
// arguments, and removes the directory when the program has ended.

#include <unistd.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "base/trusted_path.h"
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"

namespace {

constexpr const char target_directory_template[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

bool starts_with_placeholder(const char* text, const char* placeholder) {
  return strncasecmp(text, placeholder, strlen(placeholder)) == 0;
}

// Ends the launch for a directory on the way that others could change,
// naming the setting that leads there.
[[noreturn]] void fatal_untrusted(const TrustFailure& failure, const char* template_text) {
  const char* fix = "rebuild the launcher with a --target-dir in a private directory";
  if (starts_with_placeholder(template_text, "{TEMP}")) {
    fix = "set TMPDIR to a private directory";
  } else if (starts_with_placeholder(template_text, "{CACHE_DIR}")) {
    fix = "set XDG_CACHE_HOME to a private directory";
  } else if (starts_with_placeholder(template_text, "{HOME}")) {
    fix = "set HOME to a private directory";
  }
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  char problem[128];
  describe_trust_problem(failure, problem, sizeof problem);
  switch (failure.problem) {
    case trust_foreign_owner:
    case trust_foreign_link:
    case trust_group_writable:
    case trust_others_writable:
      line_text(&line, "Error, '");
      line_escaped(&line, failure.path);
      line_text(&line, "' can be changed by other users (");
      line_text(&line, problem);
      line_text(&line, "): ");
      // A shared scratch directory (a volume mounted world-writable) is
      // fixed by its sticky bit as well.
      if (failure.problem != trust_foreign_owner && failure.problem != trust_foreign_link) {
        line_text(&line, "give it the sticky bit or ");
      }
      line_text(&line, fix);
      line_text(&line, ".");
      break;
    case trust_foreign_parent:
      line_text(&line, "Error, couldn't create a directory in '");
      line_escaped(&line, failure.path);
      line_text(&line, "' (");
      line_text(&line, problem);
      line_text(&line, "): ");
      line_text(&line, fix);
      line_text(&line, ".");
      break;
    default:
      line_text(&line, "Error, couldn't open directory '");
      line_escaped(&line, failure.path);
      line_text(&line, "'");
      line_error(&line, failure.error_number);
      break;
  }
  line_write(&line, STDERR_FILENO);
  exit_launch_failure();
}

// Opens the directory that holds path, checked from "/", for every step
// that follows to work in. False when, without create_missing, a
// component is missing; any other failure ends the launch.
bool open_checked_parent(const char* path, bool create_missing, bool allow_shared, const char* template_text) {
  if (target_parent_descriptor() >= 0) return true;
  char parent[path_buffer_capacity];
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] != '/') length--;
  while (length > 1 && path[length - 1] == '/') length--;
  if (length == 0) {
    // A relative name of one component: in the working directory.
    parent[0] = '.';
    length = 1;
  } else {
    memcpy(parent, path, length);
  }
  parent[length] = '\0';
  TrustedDirectory opened;
  static TrustFailure failure;
  if (!open_trusted_directory(parent, create_missing, allow_shared, &opened, &failure)) {
    if (failure.problem == trust_missing) return false;
    fatal_untrusted(failure, template_text);
  }
  adopt_target_parent(opened.descriptor, opened.shared);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  // Every launch draws its own time and random values.
  unsetenv("MORVAX_ONEFILE_START");
  unsetenv("MORVAX_ONEFILE_TIME_US");
  unsetenv("MORVAX_ONEFILE_RANDOM");
  set_env_number("MORVAX_ONEFILE_PARENT", getpid());

  // The launcher's own path is needed to run the program: without it
  // (no /proc mounted) nothing is unpacked.
  if (!read_own_executable_link()) fatal_error_naming("Error, couldn't read '/proc/self/exe'", "", "", errno);

  // A copy or download cut short, or damaged: nothing of what it says is
  // taken.
  uint64_t missing = 0;
  LauncherFileState file_state = check_launcher_file(&missing);
  if (file_state == launcher_file_short) {
    fatal_number("Error, the launcher file is incomplete (cut short by ", missing, " bytes).");
  }
  if (file_state == launcher_file_damaged) fatal_message("Error, the attached data is damaged.");
  const bool allow_shared = (stored_launch_flags() & payload_flag_allow_shared_temp) != 0;

  // The template given to `morvax build`, or the built-in one, which is
  // per-launch (no need to scan it: 1.7 us at the start of every launch).
  // One without a per-launch placeholder names the kept directory of the
  // cached mode.
  const char* template_text = stored_target_template();
  cached_launch = template_text != nullptr && !template_is_per_launch(template_text);
  if (template_text == nullptr) template_text = target_directory_template;
  char* expanded = cached_launch ? cached_directory : target_directory;
  if (!expand_path_template(expanded, template_text, path_buffer_capacity)) {
    fatal_error_naming("Error, couldn't runtime expand spec '", template_text, "'.", 0);
  }

  // The kept directory is found the same way wherever the launch starts.
  if (cached_launch && cached_directory[0] != '/') {
    fatal_message_naming("Error, cached directory '", cached_directory,
                         "' is not an absolute path.");
  }

  install_signal_forwarding();

  const char* main_entry_name = stored_main_entry_name();
  if (cached_launch && open_checked_parent(cached_directory, false, allow_shared, template_text) &&
      find_cached_directory() && main_entry_name != nullptr) {
    // Unpacked by an earlier launch: nothing to decode.
    if (!name_stays_inside(main_entry_name) ||
        strlen(cached_directory) + 1 + strlen(main_entry_name) >= path_buffer_capacity) {
      fatal_message_naming("Error, entry name '", main_entry_name, "' is not a path inside the target directory.");
    }
    stpcpy(stpcpy(stpcpy(main_executable_path, cached_directory), "/"), main_entry_name);
    if (allow_shared) start_program_through(open_cached_directory(), main_entry_name);
    // A signal before the program starts ends the launch here too; the
    // kept directory is not this launch's to remove.
    permit_target_directory();
    return launch_child(argv);
  }

  const unsigned char* block = get_payload_address();
  // Damaged data is never unpacked, let alone run.
  if (PAYLOAD_SIZE != 0 && payload_digest(block, PAYLOAD_SIZE, true) != stored_payload_digest()) {
    fatal_message("Error, the attached data is damaged.");
  }
  check_payload_header(block, PAYLOAD_SIZE);
  // Nothing is created before the directory that will hold it is known to
  // be safe.
  (void)open_checked_parent(cached_launch ? cached_directory : target_directory, true, allow_shared, template_text);
  // The input first: the reader sizes its mapping by it.
  set_payload_input(block + payload_header_size, PAYLOAD_SIZE - payload_header_size, true);
  start_payload_reader();
  if (cached_launch) {
    char random_text[12];
    draw_random_text(random_text);
    prepare_cached_unpacking(random_text);
  }
  permit_target_directory();

  EntryStreamPosition position;
  unpack_entry_stream(&position);
  if (interrupting_signal != 0) fatal_interrupted();
  if (cached_launch && main_executable_path[0] != '\0') {
    finish_unpacking();
    publish_cached_directory();
    // The program runs from the cached directory, whichever launch made
    // it; its path is shorter than the sibling's, so the name moves left in
    // place (no 4 KiB copy on main's stack, which every launch would touch).
    const char* name = main_executable_path + strlen(target_directory) + 1;
    size_t directory_length = strlen(cached_directory);
    memmove(main_executable_path + directory_length + 1, name, strlen(name) + 1);
    memcpy(main_executable_path, cached_directory, directory_length);
    main_executable_path[directory_length] = '/';
    if (allow_shared) start_program_through(open_cached_directory(), main_executable_path + directory_length + 1);
  } else if (allow_shared && main_executable_path[0] != '\0') {
    start_program_through(target_directory_descriptor(), main_executable_path + strlen(target_directory) + 1);
  }
  return launch_child(argv);
}
