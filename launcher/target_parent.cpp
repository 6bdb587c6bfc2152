#include "launcher/target_parent.h"

#include <string.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/report.h"
#include "base/target_directory.h"
#include "base/trusted_path.h"
#include "payload_data/payload_segment.h"

namespace {

bool starts_with_placeholder(const char* text, const char* placeholder) {
  return strncasecmp(text, placeholder, strlen(placeholder)) == 0;
}

// The setting that leads to the directory: what a message tells the user
// to change, or null when the template itself names it.
const char* setting_of(const char* template_text) {
  if (starts_with_placeholder(template_text, "{TEMP}")) return "TMPDIR";
  if (starts_with_placeholder(template_text, "{CACHE_DIR}")) return "XDG_CACHE_HOME";
  if (starts_with_placeholder(template_text, "{HOME}")) return "HOME";
  return nullptr;
}

// "set TMPDIR to <what>", or the rebuild that changes the template.
void line_fix(MessageLine* line, const char* template_text, const char* what) {
  const char* setting = setting_of(template_text);
  if (setting == nullptr) {
    line_text(line, "rebuild the launcher with a --target-dir in ");
  } else {
    line_text(line, "set ");
    line_text(line, setting);
    line_text(line, " to ");
  }
  line_text(line, what);
  line_text(line, ".");
}

// The checked parent's path, for messages.
char parent_path[path_buffer_capacity];

// The directories the walk to it made, until the launch is let through
// (check_room_for_unpacking): a refused launch removes them. In the
// zero-filled data, known once a walk has filled it.
TrustedDirectory made_on_the_way;
bool made_on_the_way_known = false;

// Ends the launch for a directory on the way that others could change,
// naming the setting that leads there.
[[noreturn]] void fatal_untrusted(const TrustFailure& failure, const char* template_text) {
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
      line_fix(&line, template_text, "a private directory");
      break;
    case trust_foreign_parent:
      line_text(&line, "Error, couldn't create a directory in '");
      line_escaped(&line, failure.path);
      line_text(&line, "' (");
      line_text(&line, problem);
      line_text(&line, "): ");
      line_fix(&line, template_text, "a private directory");
      break;
    case trust_cannot_enter:
      line_text(&line, "Error, couldn't enter directory '");
      line_escaped(&line, failure.path);
      line_text(&line, "'");
      line_error(&line, failure.error_number);
      break;
    case trust_cannot_create:
      // A read-only file system says so in the system's text.
      line_text(&line, "Error, couldn't create a directory in '");
      line_escaped(&line, failure.path);
      line_text(&line, "'");
      line_error(&line, failure.error_number);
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

// What a tree of blocks 4 KiB blocks in inodes objects (payload_segment.h
// word 12, 13) takes on a file system that allocates block_size bytes at
// a time. Where that is larger, each object may take up to one block
// less 4 KiB more than counted, and no more than the count scaled: the
// smaller bound. Sizes above 64 KiB are what network file systems report
// as their transfer size, not what they allocate: they count as 64 KiB.
uint64_t bytes_needed_on(uint64_t blocks, uint64_t inodes, uint64_t block_size) {
  constexpr uint64_t counted = payload_room_block_size;
  uint64_t bytes = blocks * counted;
  if (block_size > 64 * 1024) block_size = 64 * 1024;
  if (block_size <= counted) return bytes;
  uint64_t scaled = bytes / counted * block_size;
  uint64_t rounded = bytes + inodes * (block_size - counted);
  return scaled < rounded ? scaled : rounded;
}

}  // namespace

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
  memcpy(parent_path, parent, length + 1);
  made_on_the_way.made_in = opened.made_in;
  memcpy(made_on_the_way.made_path, opened.made_path, strlen(opened.made_path) + 1);
  made_on_the_way_known = true;
  return true;
}

void check_room_for_unpacking(const char* template_text, uint64_t room_blocks, uint64_t room_inodes) {
  struct statvfs room;
  if (fstatvfs(target_parent_descriptor(), &room) != 0) return;
  const char* what = nullptr;
  uint64_t have = 0;
  uint64_t needed = bytes_needed_on(room_blocks, room_inodes, room.f_frsize);
  const char* unit = "";
  if (room.f_flag & ST_NOEXEC) {
    what = "' is on a file system mounted noexec: ";
    needed = 0;
  } else if (needed > static_cast<uint64_t>(room.f_bavail) * room.f_frsize) {
    what = "' has too little free space for the application (";
    have = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    unit = " bytes";
  } else if (room.f_files != 0 && room_inodes != 0 && room_inodes > room.f_favail) {
    // A file system without a fixed number of inodes tells none.
    what = "' has too few free inodes for the application (";
    have = room.f_favail;
    needed = room_inodes;
    unit = " inodes";
  }
  if (what == nullptr) {
    if (made_on_the_way_known) forget_made_directories(&made_on_the_way);
    return;
  }
  prepare_failure_exit();
  // Refused before anything was put in them.
  if (made_on_the_way_known) remove_made_directories(&made_on_the_way);
  MessageLine line;
  line_start(&line);
  line_text(&line, "Error, '");
  line_escaped(&line, parent_path);
  line_text(&line, what);
  if (needed != 0) {
    line_number(&line, have);
    line_text(&line, unit);
    line_text(&line, " free, ");
    line_number(&line, needed);
    line_text(&line, " needed): ");
    line_fix(&line, template_text, "a directory with room for it");
  } else {
    line_fix(&line, template_text, "a directory where programs may run");
  }
  line_write(&line, STDERR_FILENO);
  exit_launch_failure();
}
