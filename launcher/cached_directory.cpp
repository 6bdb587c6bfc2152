#include "launcher/cached_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/cache_record.h"
#include "base/decimal_text.h"
#include "base/directory_identity.h"
#include "base/leftover_names.h"
#include "base/leftover_sweep.h"
#include "base/prefault.h"
#include "base/removal_walk.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "paths/path_template.h"

// Cold: a launch that unpacks per launch never touches it.
MORVAX_COLD_DATA char cached_directory[path_buffer_capacity];

namespace {

// The cached directory open for the program, with its shared lock.
int cached_descriptor = -1;
// A tree this launch replaced, now under its sibling's name: removed while
// the program runs unless a launch still holds it.
int replaced_descriptor = -1;
// From the record of the tree in use: the parent's modification time when
// a sweep last left it clean.
struct timespec swept_parent_time = {0, 0};
char replaced_name[256];
MORVAX_COLD_DATA RemovalWalk replaced_walk;

// "<cached>.complete": the record's name in the parent, or null when it
// would not fit a name.
const char* record_name() {
  static char name[256];
  const char* slash = strrchr(cached_directory, '/');
  const char* base = slash != nullptr ? slash + 1 : cached_directory;
  size_t length = strlen(base);
  if (length + sizeof cache_record_suffix > sizeof name) return nullptr;
  memcpy(name, base, length);
  memcpy(name + length, cache_record_suffix, sizeof cache_record_suffix);
  return name;
}

[[noreturn]] void fatal_not_private() {
  fatal_error_naming("Error, cached directory '", cached_directory, "' is not a private directory of this user.", 0);
}

// Opens the cached directory, inherited (a script's interpreter opens the
// program through it) and never one of the standard streams; -1 with errno
// ENOENT when there is none. Anything but a private directory of this user
// ends the launch.
int open_checked(struct stat* status_out = nullptr) {
  int parent;
  const char* name = name_in_target_parent(cached_directory, &parent);
  int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (directory < 0) {
    if (errno == ENOENT) return -1;
    // A link, or anything that is not a directory.
    if (errno == ELOOP || errno == ENOTDIR) fatal_not_private();
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  if (directory <= STDERR_FILENO) {
    int moved = fcntl(directory, F_DUPFD, STDERR_FILENO + 1);
    close(directory);
    directory = moved;
  }
  struct stat status;
  if (directory < 0 || fstat(directory, &status) != 0) {
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) fatal_not_private();
  if (status_out != nullptr) *status_out = status;
  return directory;
}

// Whether the directory open as directory is complete for this block.
bool is_complete(int directory, const struct stat& status, const char* main_name, uint64_t digest) {
  const char* record = record_name();
  return record != nullptr && cache_record_matches(target_parent_descriptor(), record, directory, status, digest,
                                                   main_name, &swept_parent_time);
}

// What stands at the path and is not complete is replaced only when its
// record names it: a launch made it (an older build's tree, or one left
// incomplete or damaged). Anything else, a directory of the user's own
// that the template happens to name, is refused and left as it is.
void refuse_unless_made_by_a_launch(int directory, const struct stat& status) {
  const char* record = record_name();
  if (record != nullptr && cache_record_names_tree(target_parent_descriptor(), record, directory, status)) return;
  fatal_error_naming("Error, cached directory '", cached_directory,
                     "' exists and was not made by this launcher; move it away or choose another target directory.", 0);
}

// Takes the shared lock on directory and keeps it for the program.
void hold(int directory) {
  (void)flock(directory, LOCK_SH | LOCK_NB);
  cached_descriptor = directory;
}

// The same for a tree found in place, before it is checked. Held
// exclusively, it is being removed (by `morvax cache clean`, or by the
// launch that replaced it): the launch waits until it is let go, and the
// check then finds it gone or no longer its record's. (Not in the
// publishing turn: a cleaner takes the turn while it holds the tree.) A
// terminating signal ends the wait as it ends the turn's.
void hold_found(int directory) {
  if (flock(directory, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    while (flock(directory, LOCK_SH) != 0 && errno == EINTR && interrupting_signal == 0) {
    }
    if (interrupting_signal != 0) fatal_interrupted();
  }
  cached_descriptor = directory;
}

[[noreturn]] void fatal_rename(int error_number) {
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  line_text(&line, "Error, couldn't rename '");
  line_escaped(&line, target_directory);
  line_text(&line, "' to '");
  line_escaped(&line, cached_directory);
  line_text(&line, "'");
  line_error(&line, error_number);
  line_write(&line, STDERR_FILENO);
  exit_launch_failure();
}

// Without RENAME_EXCHANGE: the old tree first moves aside, to a sibling's
// name of this launch, then the new one takes its place.
int move_aside_then_publish() {
  char random_text[12];
  draw_random_text(random_text);
  // "<cached>.partial-<pid>_": the random text itself may hold a "_".
  const char* underscore = target_directory + strlen(cached_directory) + 9;
  while (*underscore >= '0' && *underscore <= '9') underscore++;
  if (*underscore != '_') underscore = nullptr;
  const char* base = strrchr(target_directory, '/');
  base = base != nullptr ? base + 1 : target_directory;
  size_t kept = underscore != nullptr ? static_cast<size_t>(underscore + 1 - base) : 0;
  if (kept == 0 || kept + sizeof random_text > sizeof replaced_name) return ENAMETOOLONG;
  memcpy(replaced_name, base, kept);
  memcpy(replaced_name + kept, random_text, sizeof random_text);
  int parent;
  const char* name = name_in_target_parent(cached_directory, &parent);
  if (renameat(parent, name, parent, replaced_name) != 0 && errno != ENOENT) return errno;
  return publish_target_directory(cached_directory);
}

// The turn of the publishing launches: a lock no other user can take (else
// anyone who can open it could hold every first launch for ever). The
// parent itself where only its owner may open it; else the record, a file
// of this user's, mode 0600, made empty when there is none yet (it names
// nothing until it is written, and goes with its directory when a sweep
// takes an older build): no file of another kind beside the directory.
// -1 where neither can be had (or, without create, where there is no
// record: then no launch is publishing).
int open_turn(int parent, bool create) {
  struct stat status;
  if (fstat(parent, &status) != 0) return -1;
  uid_t user = geteuid();
  if (status.st_uid == user && (status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  const char* name = record_name();
  if (name == nullptr) return -1;
  // Never through a link; whatever stands there already must be this
  // user's, and nobody else's to open. Rewritten in place when recorded,
  // it stays the same file, and the same lock.
  int turn = openat(parent, name, O_RDONLY | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (turn < 0) return -1;
  if (fstat(turn, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != user ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(turn);
    return -1;
  }
  return turn;
}

// The publishing launches of one parent take turns: each looks at what
// stands at the cached directory's path and decides with nobody else
// changing it meanwhile. Launches that only use a complete directory never
// wait for it. Not where others may write the parent: there anyone could
// plant what the turn is. Publishing launches without a turn may replace
// each other's fresh trees; each removes the one it replaced unless a
// launch runs from it (sweeps do not run where others may write, so one in
// use then stays).
//
// A terminating signal ends the wait, as it ends every step before the
// program starts: the handler (no SA_RESTART) interrupts the flock, and
// one that came while it was being granted is seen after it. (One that
// came in the instant before the flock began waits for the holder, another
// launch of this user's that is publishing.)
int take_publish_turn(bool create = true) {
  int parent = target_parent_descriptor();
  if (target_parent_is_shared() || parent < 0) return -1;
  int turn = open_turn(parent, create);
  if (turn < 0) return -1;
  int locked = -1;
  while ((locked = flock(turn, LOCK_EX)) != 0 && errno == EINTR && interrupting_signal == 0) {
  }
  if (interrupting_signal != 0) {
    close(turn);
    fatal_interrupted();
  }
  if (locked != 0) {
    close(turn);
    return -1;
  }
  return turn;
}

}  // namespace

bool find_cached_directory(const char* main_name, uint64_t digest) {
  // The lock first: whatever the check then finds stays so while the
  // program runs.
  struct stat status;
  int directory = open_checked(&status);
  if (directory < 0) return false;
  hold_found(directory);
  if (is_complete(directory, status, main_name, digest)) return true;
  const char* record = record_name();
  if (record == nullptr || !cache_record_names_tree(target_parent_descriptor(), record, directory, status)) {
    // Another launch may be putting its tree in place this very moment, its
    // record not written yet: it does both within the publishing turn, so
    // what stands there once the turn is free tells. (The turn is waited
    // for, not kept; it is never made here.)
    close(directory);
    cached_descriptor = -1;
    int turn = take_publish_turn(false);
    if (turn >= 0) close(turn);
    directory = open_checked(&status);
    if (directory < 0) return false;
    hold_found(directory);
    if (is_complete(directory, status, main_name, digest)) return true;
    refuse_unless_made_by_a_launch(directory, status);
  }
  close(directory);
  cached_descriptor = -1;
  return false;
}

int open_cached_directory() {
  if (cached_descriptor < 0) cached_descriptor = open_checked();
  if (cached_descriptor < 0)
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", ENOENT);
  return cached_descriptor;
}

int cached_directory_descriptor() { return cached_descriptor; }

void prepare_cached_unpacking(const char* random_text) {
  // Only where nobody else can write: there another user could rename a
  // directory of this user's to a leftover's name.
  const char* slash = strrchr(cached_directory, '/');
  int parent = target_parent_descriptor();
  if (slash != nullptr && parent >= 0 && !target_parent_is_shared()) {
    const char* base = slash + 1;
    remove_leftovers_in(parent, base, sibling_leftovers(base, true));
    // "<name>-<16 hex digits>", as --cached names it: the same launcher's
    // other builds.
    size_t length = strlen(base);
    char stem[256];
    if (length > 17 && length < sizeof stem && base[length - 17] == '-') {
      memcpy(stem, base, length - 16);
      stem[length - 16] = '\0';
      if (is_older_build_name(base, stem))
        remove_leftovers_in(parent, base, older_build_leftovers(stem, cache_record_suffix));
    }
  }
  // The sibling: "<final>.partial-<pid>_<random>".
  char pid_text[decimal_text_capacity];
  const char* digit = decimal_text(getpid(), pid_text);
  size_t length = strlen(cached_directory);
  if (length + 9 + strlen(digit) + 1 + strlen(random_text) >= path_buffer_capacity) {
    fatal_message_naming("Error, cached directory '", cached_directory, "' leaves no room for its unpacking.");
  }
  char* end = stpcpy(target_directory, cached_directory);
  end = stpcpy(end, ".partial-");
  end = stpcpy(end, digit);
  end = stpcpy(end, "_");
  stpcpy(end, random_text);
}

void publish_cached_directory(const char* main_name, uint64_t digest) {
  int turn = take_publish_turn();
  struct stat status;
  int standing = open_checked(&status);
  int error_number = 0;
  if (standing >= 0 && is_complete(standing, status, main_name, digest)) {
    // Another launch got there first: its tree is as good as this one.
    if (turn >= 0) close(turn);
    remove_target_directory();
    hold(standing);
    return;
  }
  if (standing < 0) {
    error_number = publish_target_directory(cached_directory);
  } else {
    // Checked again in the turn: it may have come since the launch began.
    refuse_unless_made_by_a_launch(standing, status);
    // Incomplete, or another block's: replaced in one step, and the old
    // tree goes to the sibling's name.
    const char* base = strrchr(target_directory, '/');
    base = base != nullptr ? base + 1 : target_directory;
    error_number = publish_target_directory(cached_directory, true);
    if (error_number == 0) {
      memcpy(replaced_name, base, strlen(base) + 1);
    } else if (error_number == ENOSYS || error_number == EINVAL) {
      error_number = move_aside_then_publish();
    }
    if (error_number == 0) {
      // Not the program's to inherit.
      (void)fcntl(standing, F_SETFD, FD_CLOEXEC);
      replaced_descriptor = standing;
    } else {
      close(standing);
    }
  }
  if (error_number == EEXIST || error_number == ENOTEMPTY) {
    // Put there by a launch that does not take turns: used as it is.
    if (turn >= 0) close(turn);
    remove_target_directory();
    hold(open_checked());
    return;
  }
  if (error_number != 0) {
    if (turn >= 0) close(turn);
    fatal_rename(error_number);
  }
  int directory = open_checked();
  if (directory < 0) fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", ENOENT);
  hold(directory);
  // Last: from here on the directory counts as complete. Recorded in part
  // (a full disk: the head alone, which names it), the next launch unpacks
  // again and replaces it.
  const char* record = record_name();
  int parent = target_parent_descriptor();
  if (record != nullptr) (void)write_cache_record(parent, record, directory, digest);
  if (turn >= 0) close(turn);
}

void sweep_cached_leftovers() {
  int parent = target_parent_descriptor();
  if (replaced_descriptor >= 0) {
    // Never while a launch that runs from it holds its lock; else a later
    // sweep takes it, by its sibling's name.
    DirectoryIdentity identity;
    if (flock(replaced_descriptor, LOCK_EX | LOCK_NB) == 0 && identify_directory(replaced_descriptor, &identity)) {
      int walked = openat(replaced_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat status;
      if (walked >= 0 && empty_directory_by_identity(walked, identity, &replaced_walk) &&
          fstatat(parent, replaced_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_ino == identity.inode &&
          status.st_dev == identity.device) {
        (void)unlinkat(parent, replaced_name, AT_REMOVEDIR);
      }
    }
    close(replaced_descriptor);
    replaced_descriptor = -1;
  }
  const char* slash = strrchr(cached_directory, '/');
  if (slash == nullptr || parent < 0 || target_parent_is_shared()) return;
  // A sweep that left the parent clean notes the parent's modification
  // time in the record; while the parent keeps it (no sibling made, nothing
  // renamed or removed there since) there is nothing new to sweep, and most
  // launches read no listing.
  const char* record = record_name();
  struct stat parent_status;
  if (fstat(parent, &parent_status) != 0) return;
  if ((swept_parent_time.tv_sec != 0 || swept_parent_time.tv_nsec != 0) &&
      parent_status.st_mtim.tv_sec == swept_parent_time.tv_sec &&
      parent_status.st_mtim.tv_nsec == swept_parent_time.tv_nsec) {
    return;
  }
  if (remove_leftovers_in(parent, slash + 1, build_sibling_leftovers(slash + 1)) && record != nullptr &&
      fstat(parent, &parent_status) == 0) {
    mark_cache_record_swept(parent, record, parent_status.st_mtim);
  }
}
