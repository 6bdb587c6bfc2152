// The launcher: unpacks the attached application directory into a fresh
// target directory, runs its main program there with the launcher's
// arguments, and removes the directory when the program has ended.

#include <unistd.h>

#include <errno.h>
#include <stdlib.h>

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

// Start-up failures: nothing exists yet to remove.
[[noreturn]] void fail_at_start(const char* before, const char* text, const char* after, int error_number) {
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  line_text(&line, before);
  line_escaped(&line, text);
  line_text(&line, after);
  if (error_number != 0) line_error(&line, error_number);
  line_write(&line, STDERR_FILENO);
  _exit(2);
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
  if (!try_fill_own_executable_link()) fail_at_start("Error, couldn't read '/proc/self/exe'", "", "", errno);

  if (!expand_path_template(target_directory, target_directory_template, sizeof target_directory)) {
    fail_at_start("Error, couldn't runtime expand spec '", target_directory_template, "'.", 0);
  }

  install_signal_forwarding();

  const unsigned char* block = get_payload_address();
  check_payload_header(block, PAYLOAD_SIZE);
  start_payload_reader();
  permit_target_directory();
  set_payload_input(block + payload_header_size, PAYLOAD_SIZE - payload_header_size, true);

  EntryStreamPosition position;
  unpack_entry_stream(&position);
  if (interrupting_signal != 0) fatal_interrupted();
  return launch_child(argv);
}
