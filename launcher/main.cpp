// The launcher: unpacks the attached application directory into a fresh
// target directory (or, in the cached mode, into one kept directory, once),
// runs its main program there with the launcher's arguments, and removes
// the directory when the program has ended. Asked by MORVAX_LAUNCHER, it
// runs nothing and lists what it carries, extracts it into a directory,
// or says which morvax built it. main reads what the launch is (the
// LaunchPlan) and calls its sequence: a kept tree's start, an
// unpack-and-run, or an answer to MORVAX_LAUNCHER; each step is a function below or in
// the module it names.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "launcher/cached_directory.h"
#include "launcher/child.h"
#include "launcher/interpreter_patch.h"
#include "launcher/launch_plan.h"
#include "launcher/leftovers.h"
#include "launcher/listing.h"
#include "launcher/program_settings.h"
#include "launcher/signal_relay.h"
#include "launcher/supervise.h"
#include "launcher/target_parent.h"
#include "paths/path_template.h"
#include "paths/program_location.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/parallel_unpack.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "payload/unpack_check.h"
#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"

namespace {

// Where the program runs from, once its tree is there.
struct ProgramPlace {
  // target_directory or cached_directory.
  const char* directory;
  // The directory's descriptor, which the program inherits; -1: none.
  int descriptor;
  // The program's name in it, within main_executable_path, which names
  // "<directory>/<name>"; empty when the stream has no entry.
  const char* name;
};

// Into expanded: target_directory, or cached_directory for a cached launch.
void expand_template(const LaunchPlan& plan, char* expanded) {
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
}

// The kept directory is the same wherever the launch starts.
void expand_kept_directory(const LaunchPlan& plan) {
  expand_template(plan, cached_directory);
  if (cached_directory[0] != '/') {
    fatal_message_naming("Error, cached directory '", cached_directory, "' is not an absolute path.");
  }
}

// Cached: true when an earlier launch left the kept directory complete,
// with the program, plan.main_entry_name, in it.
bool find_unpacked(const LaunchPlan& plan) {
  if (plan.main_entry_name == nullptr ||
      !open_checked_parent(cached_directory, false, plan.allow_shared, plan.template_text)) {
    return false;
  }
  if (!name_stays_inside(plan.main_entry_name) ||
      strlen(cached_directory) + 1 + strlen(plan.main_entry_name) >= path_buffer_capacity) {
    fatal_message_naming("Error, entry name '", plan.main_entry_name, "' is not a path inside the target directory.");
  }
  return find_cached_directory(plan.main_entry_name, stored_payload_digest());
}

// The image is read 32 KiB at a time into the stack, eight of the pages
// that main keeps present for the launch's deeper calls: no page of its
// own to fault in, and 8 reads of its 240 KB rather than 15 (in 16 KiB
// pieces: about 10 us more of a small launch).
constexpr size_t image_piece_size = 32 * 1024;

// The launcher's own bytes in front of its block (headers, code, data: a
// flipped bit there can unpack a wrong tree, which a cached launch would
// publish as complete) and then the block, each against the digest build
// stored, read from the launcher's file through one descriptor, the one
// its segment's head was read through (from the
// page cache: the mapping's pages are then faulted in only once, by the
// decoder). A file that cannot be read (installed execute-only) has its
// block digested through the mapping; its image, of which only parts are
// mapped, is then not checked. A small block is digested through the
// mapping too: the kernel maps up to 16 pages of the page cache around a
// read fault, so the decoder finds its pages present and a pread into the
// buffer would only add a copy. Either way the digest covers the bytes of
// the file that the decoder reads (a running executable cannot be written).
constexpr uint64_t small_block_size = 64 * 1024;

void check_digests(const unsigned char* block) {
  uint64_t offset = payload_file_offset();
  // Without the segment's place in the file, nothing is read from it.
  int file = -1;
  if (offset != 0) {
    file = take_launcher_file();
  } else {
    drop_launcher_file();
  }
  bool read_whole = false;
  if (file >= 0) {
    alignas(64) unsigned char piece[image_piece_size];
    uint64_t image = payload_digest_of_file_through(file, 0, launcher_image_length(), piece, sizeof piece, &read_whole);
    if (read_whole && image != stored_image_digest()) {
      close(file);
      fatal_message("Error, the launcher file is damaged.");
    }
  }
  // A block of frames has a digest for each, which its threads take.
  if (payload_has_frame_index(block, PAYLOAD_SIZE)) {
    if (file >= 0) close(file);
    return;
  }
  read_whole = false;
  uint64_t digest = 0;
  if (file >= 0 && PAYLOAD_SIZE > small_block_size) {
    digest = payload_digest_of_file(file, offset, PAYLOAD_SIZE, &read_whole);
  }
  if (file >= 0) close(file);
  if (!read_whole) digest = payload_digest(block, PAYLOAD_SIZE, true);
  if (digest != stored_payload_digest()) fatal_message(block_damaged_message);
}

// Damaged data is never unpacked, let alone run, nor listed.
const unsigned char* check_payload() {
  const unsigned char* block = get_payload_address();
  if (PAYLOAD_SIZE != 0) check_digests(block);
  check_payload_header(block, PAYLOAD_SIZE);
  return block;
}

// The reader at the block's entry stream.
void start_reading(const unsigned char* block) {
  // The input first: the reader sizes its mapping by it.
  set_payload_input(block + payload_header_size, PAYLOAD_SIZE - payload_header_size, true);
  start_payload_reader();
}

// Nothing is created before the parent of directory (the target directory
// or the kept one) is known to be safe and to have room; then the reader
// starts.
void prepare_directory(const LaunchPlan& plan, const char* directory, const unsigned char* block) {
  (void)open_checked_parent(directory, true, plan.allow_shared, plan.template_text);
  check_room_for_unpacking(plan.template_text, stored_room_blocks(), stored_room_inodes());
  start_reading(block);
}

// Cached: the private sibling this launch unpacks into, in target_directory.
void name_cached_sibling() {
  char random_text[12];
  draw_random_text(random_text);
  prepare_cached_unpacking(random_text);
}

// A tree of more entries than this is removed on threads: below it, the
// threads' start costs about what they would save.
constexpr uint64_t large_tree_entries = 1024;

// The entries, the directory created with the first one. A tree unpacked
// on threads (the parallel unpack says so itself) or of many entries is
// removed on threads too.
void unpack() {
  EntryStreamPosition position;
  if (!unpack_frames_in_parallel()) {
    unpack_entry_stream(&position);
    if (position.entry > large_tree_entries) expect_large_target_directory();
  }
  if (interrupting_signal != 0) fatal_interrupted();
}

// A portable tree's programs start on its carried loader: its path goes
// into them now, before any of them runs or the tree is published; the
// directory is where the programs run from. Where others may write the
// parent, a per-launch tree names it through the descriptor the launcher
// holds (as program_arguments does); a kept tree, patched once for every
// later launch, could only name it by a path that another user may
// redirect, which patch_interpreters then refuses.
void patch_programs(const LaunchPlan& plan, const char* directory) {
  // An empty stream made no directory.
  if (main_executable_path[0] == '\0') return;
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

// Nothing more is read; the decoder's memory goes before the program
// starts, and the unpacker's descriptors with it: after the unpacker's
// writer thread ended, which makes the decoder's pages present.
void stop_reader() {
  finish_unpacking();
  stop_payload_reader();
}

// The first entry's name as the unpacker wrote it, below target_directory.
const char* unpacked_main_name() {
  return main_executable_path[0] == '\0' ? main_executable_path : main_executable_path + strlen(target_directory) + 1;
}

// main_executable_path made "<directory>/<name>". The name may lie in
// main_executable_path itself (the unpacker's path of it, below a longer
// sibling): it moves in place, before the directory is written in front
// of it (no 4 KiB copy on the stack, which every launch would touch).
ProgramPlace place_program(const char* directory, int descriptor, const char* name) {
  const size_t directory_length = strlen(directory);
  if (name[0] == '\0') return {directory, descriptor, name};
  memmove(main_executable_path + directory_length + 1, name, strlen(name) + 1);
  memcpy(main_executable_path, directory, directory_length);
  main_executable_path[directory_length] = '/';
  return {directory, descriptor, main_executable_path + directory_length + 1};
}

// Where others may write the parent, the directory is named to the program
// through the descriptor the launcher holds while the program runs:
// "/proc/<launcher's pid>/fd/<n>" leads into the user's own tree whatever
// its name has become (another user may rename it away and put their own
// at its name). The launcher's pid rather than "self": a child that closes
// the descriptors it inherited (Python's subprocess does by default) still
// finds the directory, for as long as the launcher lives. The program's
// own path follows, for --argv0 program. Cold: other launches never touch
// them.
MORVAX_COLD_DATA char held_directory_path[64];
MORVAX_COLD_DATA char held_program_path[sizeof held_directory_path + path_buffer_capacity];

// The program's environment and arguments, as the launch settings say.
char** program_arguments(const LaunchPlan& plan, const ProgramPlace& place, char** argv) {
  const char* directory = place.directory;
  const char* program_path = main_executable_path;
  if (plan.allow_shared && place.descriptor >= 0 && place.name[0] != '\0') {
    char pid[decimal_text_capacity];
    char descriptor[decimal_text_capacity];
    stpcpy(stpcpy(stpcpy(stpcpy(held_directory_path, "/proc/"), decimal_text(getpid(), pid)), "/fd/"),
           decimal_text(place.descriptor, descriptor));
    stpcpy(stpcpy(stpcpy(held_program_path, held_directory_path), "/"), place.name);
    directory = held_directory_path;
    program_path = held_program_path;
  }
  return apply_program_settings(prepare_program_start(argv), directory, place.descriptor, program_path, plan.program);
}

// The program started from its place. Where others may write the parent,
// through the directory's descriptor: its path may lead elsewhere by then.
pid_t start_program_in(const LaunchPlan& plan, const ProgramPlace& place, char** argv) {
  if (plan.allow_shared && place.name[0] != '\0') start_program_through(place.descriptor, place.name);
  return start_program(program_arguments(plan, place, argv));
}

// The program's exit code, or its death by a signal, which the launcher
// then dies of too.
int exit_status_of(int wait_status) {
  if (wait_status == -1) return 2;
  if (WIFSIGNALED(wait_status)) end_by_signal(WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 2;
}

// Until the program ends; then its directory goes, unless this launch
// does not own it or a process the program left still holds it.
int wait_for_program(const LaunchPlan& plan, pid_t program) {
  int wait_status = supervise_program(program, plan.program.signals_transparent, plan.program.grace_seconds);
  (void)remove_target_directory_unless_held();
  return exit_status_of(wait_status);
}

// A kept tree's start (cached): the tree an earlier launch left complete,
// or one unpacked now into a private sibling and put in place as the kept
// directory (or another launch's, put there first). Leftovers of launches
// that died go while the program runs.
int start_kept_tree(const LaunchPlan& plan, char** argv) {
  // The kept directory's descriptor, which the program inherits, comes
  // first above the standard three.
  drop_launcher_file();
  expand_kept_directory(plan);
  hold_signals();
  const char* name;
  if (find_unpacked(plan)) {
    // Unpacked by an earlier launch: nothing to decode, no handler. A
    // signal before the program starts ends the launch here too; the kept
    // directory is not this launch's to remove.
    permit_target_directory();
    name = plan.main_entry_name;
  } else {
    install_signal_forwarding();
    prepare_directory(plan, cached_directory, check_payload());
    name_cached_sibling();
    // From here on a signal ends the launch and the sibling is removed.
    permit_target_directory();
    unpack();
    stop_reader();
    patch_programs(plan, cached_directory);
    name = unpacked_main_name();
    if (name[0] != '\0') publish_cached_directory(name, stored_payload_digest());
  }
  // The descriptor that holds the kept directory's shared lock.
  int descriptor = plan.allow_shared && name[0] != '\0' ? open_cached_directory() : cached_directory_descriptor();
  pid_t program = start_program_in(plan, place_program(cached_directory, descriptor, name), argv);
  sweep_cached_leftovers();
  return wait_for_program(plan, program);
}

// An unpack-and-run (per launch): a fresh target directory, removed when
// the program has ended. Leftovers of launches that died go while the
// program runs.
int unpack_and_run(const LaunchPlan& plan, char** argv) {
  expand_template(plan, target_directory);
  hold_signals();
  install_signal_forwarding();
  prepare_directory(plan, target_directory, check_payload());
  // From here on a signal ends the launch and the directory is removed.
  permit_target_directory();
  unpack();
  stop_reader();
  patch_programs(plan, target_directory);
  ProgramPlace place = place_program(target_directory, target_directory_descriptor(), unpacked_main_name());
  pid_t program = start_program_in(plan, place, argv);
  sweep_per_launch_leftovers(plan.template_text);
  return wait_for_program(plan, program);
}

// MORVAX_LAUNCHER=list: the lines of `morvax list` that the launcher knows
// (launcher/listing.h), the entries from the checked block, read whole and
// only checked: nothing is made, nothing runs.
int list_contents(const LaunchPlan& plan) {
  const char* kept = nullptr;
  if (plan.cached && expand_path_template(cached_directory, plan.template_text, path_buffer_capacity)) {
    kept = cached_directory;
  }
  print_listing_header(plan.template_text, plan.cached, kept, plan.program);
  const unsigned char* block = check_payload();
  unpack_checks_only = true;
  // Entry paths in the unpacker's messages are then "./<name>", as the
  // command's list names them.
  stpcpy(target_directory, ".");
  // A block of frames leaves its frames' digests and records to the
  // threads that unpack it; a listing reads it front to back, so it checks
  // every frame first, as build's check does: what a launch would refuse
  // as damage is not listed either.
  FrameIndex index;
  const bool framed = find_frame_index(block, PAYLOAD_SIZE, &index) == frame_index_found;
  if (framed) check_frames(index);
  start_reading(block);
  list_entries_as_read();
  EntryStreamPosition position;
  unpack_entry_stream(&position);
  stop_payload_reader();
  // The terminator counts as the entry after the last, and its byte ends
  // the stream. Frames lie back to back from the header on.
  print_listing_end(
      position.entry - 1, position.offset + 1, framed ? index.frame_count : 1,
      framed ? index.frames_end - payload_header_size : PAYLOAD_SIZE - payload_header_size - payload_trailer_size);
  return 0;
}

// DIR of MORVAX_LAUNCHER=extract:DIR into target_directory: a relative
// one from the working directory, trailing slashes dropped.
void name_extract_directory(const char* directory) {
  size_t length = strlen(directory);
  while (length > 1 && directory[length - 1] == '/') length--;
  size_t at = 0;
  if (directory[0] != '/') {
    if (getcwd(target_directory, path_buffer_capacity) == nullptr) {
      fatal_error_naming("Error, couldn't extract into '", directory, "': the working directory is unknown", errno);
    }
    at = strlen(target_directory);
    if (target_directory[at - 1] != '/') target_directory[at++] = '/';
  }
  if (at + length >= path_buffer_capacity) {
    fatal_message_naming("Error, couldn't extract into '", directory, "': its path is longer than 4095 bytes.");
  }
  memcpy(target_directory + at, directory, length);
  target_directory[at + length] = '\0';
}

// MORVAX_LAUNCHER=extract:DIR: the tree unpacked into DIR and kept, as
// `morvax extract` makes it: a new directory (anything at its path,
// a link too, is refused), mode 0700 less the umask, its parent as the
// path leads to it; nothing runs. A failure or a signal removes it, as
// it removes a target directory.
int extract_tree(const LaunchPlan& plan) {
  name_extract_directory(plan.extract_directory);
  hold_signals();
  install_signal_forwarding();
  start_reading(check_payload());
  // From here on a signal ends the extraction and the directory is removed.
  permit_target_directory();
  unpack();
  stop_reader();
  // An empty stream makes no directory; the result is one all the same.
  if (target_directory_descriptor() < 0) (void)create_target_directory_for_unpacking();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  refuse_secure_execution();
  const char* extract_directory = nullptr;
  const LauncherRequest request = take_request(&extract_directory);
  if (request == request_version) return print_version();
  // The launch's own stack, present in one step rather than a fault per
  // page: as deep as a launch that unpacks reaches (the checked path's
  // buffers, the sweep's listing, the image's digest pieces), 36 KiB. A
  // page made present that nothing touches costs its zeroing all the
  // same, about as much as its fault would (3 us on the machines measured
  // last); deeper calls (a cached launch's sweeps) fault in the rest.
  prefault_stack(36 * 1024);
  prefault_hot_data();
  reset_environment();
  read_own_path();
  check_own_file();
  const LaunchPlan plan = read_plan(request, extract_directory);
  switch (plan.mode) {
    case mode_kept_tree:
      return start_kept_tree(plan, argv);
    case mode_per_launch:
      return unpack_and_run(plan, argv);
    case mode_list:
      return list_contents(plan);
    case mode_extract:
      return extract_tree(plan);
  }
  return 2;
}
