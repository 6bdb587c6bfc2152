// The launcher: unpacks the attached application directory into a fresh
// target directory, runs its main program there with the launcher's
// arguments, and removes the directory when the program has ended.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "launcher/launch_state.h"
#include "launcher/report.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "payload_data/payload_data.h"

namespace {

constexpr const char target_directory_template[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

void check_payload_header(const unsigned char* block, uint64_t size) {
  for (size_t i = 0; i < payload_header_size; i++) {
    if (i >= size || block[i] != static_cast<unsigned char>(payload_header[i])) {
      fatal_message("Error, couldn't find attached data header.");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  // Every launch draws its own time and random values.
  unsetenv("MORVAX_ONEFILE_START");
  unsetenv("MORVAX_ONEFILE_TIME_US");
  unsetenv("MORVAX_ONEFILE_RANDOM");
  set_env_number("MORVAX_ONEFILE_PARENT", getpid());

  if (!expand_path_template(target_directory, target_directory_template, sizeof target_directory)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", target_directory_template);
    abort();
  }

  install_signal_forwarding();

  const unsigned char* block = get_payload_address();
  check_payload_header(block, PAYLOAD_SIZE);
  start_payload_reader();
  cleanup_removes_directory = 1;
  set_payload_input(block + payload_header_size, PAYLOAD_SIZE - payload_header_size, true);

  for (;;) {
    read_entry_text(false);
    if (entry_name[0] == '\0') break;
    unpack_entry();
  }
  return launch_child(argv);
}
