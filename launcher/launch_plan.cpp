#include "launcher/launch_plan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "base/report.h"
#include "paths/environment.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/format.h"
#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"

namespace {

// The version of morvax whose build made this image; `morvax build` copies
// the image as it is, so it is the version of the morvax that built the
// launcher.
#define MORVAX_TEXT_OF(token) #token
#define MORVAX_TEXT_OF_VALUE(macro) MORVAX_TEXT_OF(macro)
constexpr char launcher_version[] = MORVAX_TEXT_OF_VALUE(MORVAX_LAUNCHER_VERSION);

}  // namespace

// Started set-user-ID, set-group-ID or with file capabilities, the
// launcher would run its program with the privileges it gained and with
// the caller's environment: PYTHONPATH, LD_PRELOAD and the like choose the
// code that runs, TMPDIR and XDG_CACHE_HOME where the privileged launcher
// writes. It refuses before any variable is read or anything is made.
void refuse_secure_execution() {
  if (getauxval(AT_SECURE) == 0) return;
  fatal_error_naming(
      "Error, this launcher was started set-user-ID, set-group-ID or with file capabilities, which it "
      "refuses: its program would run with the caller's environment.",
      "", "", 0);
}

namespace {

constexpr char request_variable[] = "MORVAX_LAUNCHER";
constexpr char extract_prefix[] = "extract:";

}  // namespace

// MORVAX_LAUNCHER, read and removed: neither the program nor anything it
// starts sees it (a launcher that the program runs would take it as its
// own). Set, it must ask for something the launcher does, or nothing runs.
LauncherRequest take_request(const char** extract_directory) {
  const char* value = getenv(request_variable);
  if (value == nullptr) return request_run;
  // The value stays where it is (the process's initial environment):
  // unsetenv only takes it out of environ.
  unsetenv(request_variable);
  if (strcmp(value, "list") == 0) return request_list;
  if (strcmp(value, "version") == 0) return request_version;
  if (strncmp(value, extract_prefix, sizeof extract_prefix - 1) == 0) {
    *extract_directory = value + sizeof extract_prefix - 1;
    if (**extract_directory == '\0') {
      fatal_error_naming("Error, MORVAX_LAUNCHER='", value, "' names no directory to extract into.", 0);
    }
    return request_extract;
  }
  fatal_error_naming("Error, MORVAX_LAUNCHER='", value,
                     "' is not one of list, extract:DIR and version (unset, the launcher runs its program).", 0);
}

// MORVAX_LAUNCHER=version: "morvax <version>", as `morvax --version` says
// it. Nothing of the launcher's file is read: a launcher cut short says it
// too.
int print_version() {
  MessageLine line;
  line_start(&line);
  line_text(&line, "morvax ");
  line_text(&line, launcher_version);
  line_write(&line, STDOUT_FILENO);
  return 0;
}

// Every launch draws its own time and random values, and the program
// learns the launcher's process id.
void reset_environment() {
  unsetenv("MORVAX_ONEFILE_START");
  unsetenv("MORVAX_ONEFILE_TIME_US");
  unsetenv("MORVAX_ONEFILE_RANDOM");
  set_env_number("MORVAX_ONEFILE_PARENT", getpid());
}

// The launcher's own path is needed to run the program: without it (no
// /proc mounted) nothing is unpacked.
void read_own_path() {
  if (!read_own_executable_link()) {
    fatal_error_naming(
        "Error, couldn't read '/proc/self/exe' (a launcher needs /proc: in a chroot or container, "
        "mount it with 'mount -t proc proc /proc')",
        "", "", errno);
  }
}

// A copy or download cut short, a damaged segment head or program header:
// nothing of what the launcher file says is taken.
void check_own_file() {
  uint64_t missing = 0;
  LauncherFileState state = check_launcher_file(&missing);
  if (state == launcher_file_short) {
    fatal_number("Error, the launcher file is incomplete (cut short by ", missing, " bytes).");
  }
  if (state == launcher_file_damaged) fatal_message(block_damaged_message);
  if (state == launcher_file_image_damaged) fatal_message("Error, the launcher file is damaged.");
}

LaunchPlan read_plan(LauncherRequest request, const char* extract_directory) {
  LaunchPlan plan;
  // The built-in template is per-launch (no need to scan it: 1.7 us at the
  // start of every launch).
  const char* stored = stored_target_template();
  plan.template_text = stored != nullptr ? stored : built_in_target_template;
  plan.cached = stored != nullptr && !template_is_per_launch(stored);
  plan.allow_shared = (stored_launch_flags() & payload_flag_allow_shared_temp) != 0;
  plan.main_entry_name = stored_main_entry_name();
  uint64_t settings_length = 0;
  const unsigned char* settings = stored_launch_settings(&settings_length);
  plan.program = read_program_settings(settings, settings_length);
  plan.extract_directory = extract_directory;
  if (request == request_list) {
    plan.mode = mode_list;
  } else if (request == request_extract) {
    plan.mode = mode_extract;
  } else {
    plan.mode = plan.cached ? mode_kept_tree : mode_per_launch;
  }
  return plan;
}
