// The launcher: unpacks the attached application directory into a fresh
// target directory, runs its main program there with the launcher's
// arguments, and removes the directory when the program has ended.

#include <unistd.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "payload_data/payload_data.h"

namespace {

constexpr const char target_directory_template[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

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

  install_signal_forwarding();

  const char* main_entry_name = stored_main_entry_name();
  if (cached_launch && find_cached_directory() && main_entry_name != nullptr) {
    // Unpacked by an earlier launch: nothing to decode.
    if (!name_stays_inside(main_entry_name) ||
        strlen(cached_directory) + 1 + strlen(main_entry_name) >= path_buffer_capacity) {
      fatal_message_naming("Error, entry name '", main_entry_name, "' is not a path inside the target directory.");
    }
    stpcpy(stpcpy(stpcpy(main_executable_path, cached_directory), "/"), main_entry_name);
    // A signal before the program starts ends the launch here too; the
    // kept directory is not this launch's to remove.
    permit_target_directory();
    return launch_child(argv);
  }

  const unsigned char* block = get_payload_address();
  check_payload_header(block, PAYLOAD_SIZE);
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
  }
  return launch_child(argv);
}
