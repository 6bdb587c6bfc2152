// The launcher: unpacks the attached application directory into a fresh
// target directory (or, in the cached mode, into one kept directory, once),
// runs its main program there with the launcher's arguments, and removes
// the directory when the program has ended. main is the launch sequence;
// each step is a function below or in the module it names.

#include <unistd.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "launcher/cached_directory.h"
#include "launcher/child.h"
#include "launcher/interpreter_patch.h"
#include "launcher/leftovers.h"
#include "launcher/program_settings.h"
#include "launcher/signal_relay.h"
#include "launcher/supervise.h"
#include "launcher/target_parent.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"

namespace {

constexpr const char built_in_template[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

// What this launch is, as `morvax build` made the launcher: read once at
// the start and handed to the steps.
struct LaunchPlan {
  // The target directory template, the built-in one when none is stored.
  const char* template_text;
  // A template without a per-launch placeholder: one kept directory.
  bool cached;
  // The directory may lie where group or others can write without the
  // sticky bit (`morvax build --allow-shared-temp`).
  bool allow_shared;
  // The first entry's name, recorded for a cached launcher.
  const char* main_entry_name;
  // What the program is started with, and how its signals are relayed.
  ProgramSettings program;
};

// Started set-user-ID, set-group-ID or with file capabilities, the
// launcher would run its program with the privileges it gained and with
// the caller's environment: PYTHONPATH, LD_PRELOAD and the like choose the
// code that runs, TMPDIR and XDG_CACHE_HOME where the privileged launcher
// writes. It refuses before any variable is read or anything is made.
void refuse_secure_execution() {
  if (getauxval(AT_SECURE) == 0) return;
  fatal_error_naming("Error, this launcher was started set-user-ID, set-group-ID or with file capabilities, which it "
                     "refuses: its program would run with the caller's environment.",
                     "", "", 0);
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
    fatal_error_naming("Error, couldn't read '/proc/self/exe' (a launcher needs /proc: in a chroot or container, "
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
  if (state == launcher_file_damaged) fatal_message("Error, the attached data is damaged.");
  if (state == launcher_file_image_damaged) fatal_message("Error, the launcher file is damaged.");
}

LaunchPlan read_plan() {
  LaunchPlan plan;
  // The built-in template is per-launch (no need to scan it: 1.7 us at the
  // start of every launch).
  const char* stored = stored_target_template();
  plan.template_text = stored != nullptr ? stored : built_in_template;
  plan.cached = stored != nullptr && !template_is_per_launch(stored);
  plan.allow_shared = (stored_launch_flags() & payload_flag_allow_shared_temp) != 0;
  plan.main_entry_name = stored_main_entry_name();
  uint64_t settings_length = 0;
  const unsigned char* settings = stored_launch_settings(&settings_length);
  plan.program = read_program_settings(settings, settings_length);
  return plan;
}

// Into target_directory, or cached_directory for a cached launch.
void expand_template(const LaunchPlan& plan) {
  char* expanded = plan.cached ? cached_directory : target_directory;
  if (!expand_path_template(expanded, plan.template_text, path_buffer_capacity)) {
    const char* why = "'.: it names no placeholder the launcher knows";
    switch (path_template_failure) {
      case template_failure_too_long:
        why = "'.: the expanded path is longer than 4095 bytes";
        break;
      case template_failure_no_home:
        why = "'.: HOME is not set to an absolute path and the user has no home directory";
        break;
      case template_failure_no_program:
        why = "'.: the launcher's own path is empty";
        break;
      default:
        break;
    }
    fatal_error_naming("Error, couldn't runtime expand spec '", plan.template_text, why, 0);
  }
  // The kept directory is the same wherever the launch starts.
  if (plan.cached && cached_directory[0] != '/') {
    fatal_message_naming("Error, cached directory '", cached_directory, "' is not an absolute path.");
  }
}

// Cached: true when an earlier launch left the kept directory complete, and
// main_executable_path then names the program in it.
bool find_unpacked(const LaunchPlan& plan) {
  if (plan.main_entry_name == nullptr ||
      !open_checked_parent(cached_directory, false, plan.allow_shared, plan.template_text)) {
    return false;
  }
  if (!name_stays_inside(plan.main_entry_name) ||
      strlen(cached_directory) + 1 + strlen(plan.main_entry_name) >= path_buffer_capacity) {
    fatal_message_naming("Error, entry name '", plan.main_entry_name, "' is not a path inside the target directory.");
  }
  if (!find_cached_directory(plan.main_entry_name, stored_payload_digest())) return false;
  stpcpy(stpcpy(stpcpy(main_executable_path, cached_directory), "/"), plan.main_entry_name);
  return true;
}

// The image is read 16 KiB at a time: four pages of the digest's buffer,
// which a small block touches anyway, rather than all 32 of it.
constexpr size_t image_piece_size = 16 * 1024;

// The launcher's own bytes in front of its block (headers, code, data: a
// flipped bit there can unpack a wrong tree, which a cached launch would
// publish as complete) and then the block, each against the digest build
// stored, read from the launcher's file through one descriptor (from the
// page cache: the mapping's pages are then faulted in only once, by the
// decoder). A file that cannot be read (installed execute-only) has its
// block digested through the mapping; its image, of which only parts are
// mapped, is then not checked.
void check_digests(const unsigned char* block) {
  uint64_t offset = payload_file_offset();
  int file = offset != 0 ? openat(AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC) : -1;
  bool read_whole = false;
  if (file >= 0) {
    uint64_t image = payload_digest_of_file_in_pieces(file, 0, launcher_image_length(), image_piece_size, &read_whole);
    if (read_whole && image != stored_image_digest()) {
      close(file);
      fatal_message("Error, the launcher file is damaged.");
    }
  }
  uint64_t digest = file >= 0 ? payload_digest_of_file(file, offset, PAYLOAD_SIZE, &read_whole) : 0;
  if (file >= 0) close(file);
  if (!read_whole) digest = payload_digest(block, PAYLOAD_SIZE, true);
  if (digest != stored_payload_digest()) fatal_message("Error, the attached data is damaged.");
}

// Damaged data is never unpacked, let alone run.
const unsigned char* check_payload() {
  const unsigned char* block = get_payload_address();
  if (PAYLOAD_SIZE != 0) check_digests(block);
  check_payload_header(block, PAYLOAD_SIZE);
  return block;
}

// Nothing is created before the directory that will hold it is known to be
// safe; then the reader starts, and a cached launch names its sibling.
void prepare_directory(const LaunchPlan& plan, const unsigned char* block) {
  (void)open_checked_parent(plan.cached ? cached_directory : target_directory, true, plan.allow_shared,
                            plan.template_text);
  check_room_for_unpacking(plan.template_text, stored_room_blocks(), stored_room_inodes());
  // The input first: the reader sizes its mapping by it.
  set_payload_input(block + payload_header_size, PAYLOAD_SIZE - payload_header_size, true);
  start_payload_reader();
  if (plan.cached) {
    char random_text[12];
    draw_random_text(random_text);
    prepare_cached_unpacking(random_text);
  }
  // From here on a signal ends the launch and the directory is removed.
  permit_target_directory();
}

// The entries, the directory created with the first one.
void unpack() {
  EntryStreamPosition position;
  unpack_entry_stream(&position);
  if (interrupting_signal != 0) fatal_interrupted();
}

// A portable tree's programs start on its carried loader: its path goes
// into them now, before any of them runs or the tree is published. Where
// others may write the parent, a per-launch tree names it through the
// descriptor the launcher holds (as program_arguments does); a kept tree,
// patched once for every later launch, could only name it by a path that
// another user may redirect, which patch_interpreters then refuses.
void patch_programs(const LaunchPlan& plan) {
  // An empty stream made no directory.
  if (main_executable_path[0] == '\0') return;
  const char* directory = plan.cached ? cached_directory : target_directory;
  char held[64];
  if (plan.allow_shared) {
    directory = nullptr;
    if (!plan.cached) {
      char pid[decimal_text_capacity];
      char descriptor[decimal_text_capacity];
      stpcpy(stpcpy(stpcpy(stpcpy(held, "/proc/"), decimal_text(getpid(), pid)), "/fd/"),
             decimal_text(target_directory_descriptor(), descriptor));
      directory = held;
    }
  }
  patch_interpreters(target_directory_descriptor(), directory);
}

// Cached: the complete sibling becomes the kept directory (or another
// launch's does), and the program runs from there.
void publish(const LaunchPlan& plan) {
  if (!plan.cached || main_executable_path[0] == '\0') return;
  finish_unpacking();
  publish_cached_directory(main_executable_path + strlen(target_directory) + 1, stored_payload_digest());
  // The program's path is shorter than the sibling's, so the name moves
  // left in place (no 4 KiB copy on main's stack, which every launch would
  // touch).
  const char* name = main_executable_path + strlen(target_directory) + 1;
  size_t directory_length = strlen(cached_directory);
  memmove(main_executable_path + directory_length + 1, name, strlen(name) + 1);
  memcpy(main_executable_path, cached_directory, directory_length);
  main_executable_path[directory_length] = '/';
}

// Nothing more is read; the decoder's memory goes before the program starts.
void stop_reader() {
  stop_payload_reader();
  finish_unpacking();
}

// Where others may write the parent, the program is started through the
// directory's descriptor: its path may lead elsewhere by then.
void choose_program_start(const LaunchPlan& plan) {
  if (!plan.allow_shared || main_executable_path[0] == '\0') return;
  if (plan.cached) {
    start_program_through(open_cached_directory(), main_executable_path + strlen(cached_directory) + 1);
  } else {
    start_program_through(target_directory_descriptor(), main_executable_path + strlen(target_directory) + 1);
  }
}

// Where others may write the parent, the directory is named to the program
// through the descriptor the launcher holds while the program runs:
// "/proc/<launcher's pid>/fd/<n>" leads into the user's own tree whatever
// its name has become (another user may rename it away and put their own
// at its name). The launcher's pid rather than "self": a child that closes
// the descriptors it inherited (Python's subprocess does by default) still
// finds the directory, for as long as the launcher lives. The program's
// own path follows, for --argv0 program.
char held_directory_path[64];
char held_program_path[sizeof held_directory_path + path_buffer_capacity];

// The program's environment and arguments, as the launch settings say.
char** program_arguments(const LaunchPlan& plan, char** argv) {
  const char* directory = plan.cached ? cached_directory : target_directory;
  // The descriptor the program inherits, which the launcher keeps open.
  int held = plan.cached ? cached_directory_descriptor() : target_directory_descriptor();
  const char* program_path = main_executable_path;
  if (plan.allow_shared && held >= 0 && main_executable_path[0] != '\0') {
    char pid[decimal_text_capacity];
    char descriptor[decimal_text_capacity];
    stpcpy(stpcpy(stpcpy(stpcpy(held_directory_path, "/proc/"), decimal_text(getpid(), pid)), "/fd/"),
           decimal_text(held, descriptor));
    const char* name = main_executable_path + strlen(directory);
    stpcpy(stpcpy(held_program_path, held_directory_path), name);
    directory = held_directory_path;
    program_path = held_program_path;
  }
  return apply_program_settings(prepare_program_start(argv), directory, held, program_path, plan.program);
}

// Leftovers of launches that died go while the program runs.
void sweep(const LaunchPlan& plan) {
  if (plan.cached) {
    sweep_cached_leftovers();
  } else {
    sweep_per_launch_leftovers(plan.template_text);
  }
}

// The program's exit code, or its death by a signal, which the launcher
// then dies of too.
int exit_status_of(int wait_status) {
  if (wait_status == -1) return 2;
  if (WIFSIGNALED(wait_status)) end_by_signal(WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  refuse_secure_execution();
  // The launch's own stack, at most about 40 KiB deep (the checked path's
  // buffers, the sweeps' listings), present in one step rather than a
  // fault per page.
  prefault_stack(48 * 1024);
  prefault_hot_data();
  reset_environment();
  read_own_path();
  check_own_file();
  const LaunchPlan plan = read_plan();
  expand_template(plan);
  hold_signals();

  if (plan.cached && find_unpacked(plan)) {
    // Unpacked by an earlier launch: nothing to decode, no handler. A
    // signal before the program starts ends the launch here too; the kept
    // directory is not this launch's to remove.
    permit_target_directory();
  } else {
    install_signal_forwarding();
    const unsigned char* block = check_payload();
    prepare_directory(plan, block);
    unpack();
    patch_programs(plan);
    publish(plan);
  }
  stop_reader();
  choose_program_start(plan);
  pid_t program = start_program(program_arguments(plan, argv));
  sweep(plan);
  int wait_status = supervise_program(program, plan.program.signals_transparent, plan.program.grace_seconds);
  (void)remove_target_directory_unless_held();
  return exit_status_of(wait_status);
}
