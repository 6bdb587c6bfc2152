#include "base/target_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/report.h"
#include "base/signals.h"

char target_directory[path_buffer_capacity];
char cached_directory[path_buffer_capacity];
bool cached_launch = false;
volatile sig_atomic_t target_directory_state = target_directory_not_permitted;
void (*removal_step_hook)(RemovalStep step, int directory, int depth) = nullptr;

namespace {

// Directory listings and extended status through the system calls
// themselves, the same with every C library.
struct DirectoryEntry {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

ssize_t read_directory_entries(int directory, void* buffer, size_t size) {
  return syscall(SYS_getdents64, directory, buffer, size);
}

// The head of struct statx, as far as the mount id.
struct ExtendedStatus {
  uint32_t stx_mask;
  uint32_t stx_blksize;
  uint64_t stx_attributes;
  uint32_t stx_nlink;
  uint32_t stx_uid;
  uint32_t stx_gid;
  uint16_t stx_mode;
  uint16_t spare0;
  uint64_t stx_ino;
  uint64_t stx_size;
  uint64_t stx_blocks;
  uint64_t stx_attributes_mask;
  uint64_t timestamps[8];
  uint32_t stx_rdev_major;
  uint32_t stx_rdev_minor;
  uint32_t stx_dev_major;
  uint32_t stx_dev_minor;
  uint64_t stx_mnt_id;
  uint64_t spare[13];
};
static_assert(sizeof(ExtendedStatus) == 256 && offsetof(ExtendedStatus, stx_mnt_id) == 144, "the layout of struct statx");
constexpr unsigned int statx_inode = 0x100;
constexpr unsigned int statx_mount_id = 0x1000;
constexpr int at_empty_path = 0x1000;

// Recorded when the directory is made, with the signals blocked.
DirectoryIdentity created_identity;
volatile sig_atomic_t target_descriptor = -1;

// The checked directory that holds the target directory (and, in the
// cached mode, the cached directory): O_PATH, -1 when the launch did not
// check one (the command's extract, the tests), and whether group or
// others may write it (a launcher built to accept that).
volatile sig_atomic_t parent_descriptor = -1;
bool parent_is_shared = false;

// One walk for the target directory (the main flow or the signal handler,
// never both: a removal claims the directory first) and one for the sweep,
// which only the main flow runs.
RemovalWalk target_walk;
RemovalWalk sweep_walk;

constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_directory(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  if (a.device != b.device || a.inode != b.inode) return false;
  return a.mount == 0 || b.mount == 0 || a.mount == b.mount;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void note_failure(RemovalWalk* walk, int depth, int error_number) {
  if (walk->first_error == 0) walk->first_error = error_number != 0 ? error_number : EIO;
  walk->levels[depth].incomplete = true;
}

bool is_skipped(const RemovalWalk* walk, uint64_t inode) {
  for (int i = 0; i < walk->skipped_count; i++) {
    if (walk->skipped[i] == inode) return true;
  }
  return false;
}

// False when the list is full: the walk then has no way to tell a directory
// it gave up on from one it has not seen, and stops.
bool skip_from_now_on(RemovalWalk* walk, uint64_t inode) {
  if (is_skipped(walk, inode)) return true;
  if (walk->skipped_count == removal_skip_limit) return false;
  walk->skipped[walk->skipped_count++] = inode;
  return true;
}

// Owner read, write and search on a directory of this tree, so that its
// entries can be listed and removed.
void make_owner_accessible(int directory) {
  struct stat status;
  if (fstat(directory, &status) == 0) (void)fchmod(directory, (status.st_mode & 07777) | S_IRWXU);
}

// Opens the subdirectory name for the walk. A subdirectory that refuses
// this user for lack of permission gets owner access first, once it is known
// to be a directory of this user on this file system.
int open_subdirectory(int directory, const char* name, const DirectoryIdentity& top) {
  int below = openat(directory, name, directory_open_flags);
  if (below >= 0 || errno != EACCES) return below;
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(status.st_mode) || status.st_dev != top.device || status.st_uid != geteuid()) {
    errno = EACCES;
    return -1;
  }
  if (fchmodat(directory, name, (status.st_mode & 07777) | S_IRWXU, 0) != 0) return -1;
  below = openat(directory, name, directory_open_flags);
  if (below < 0) return -1;
  struct stat opened;
  if (fstat(below, &opened) != 0 || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
    close(below);
    errno = ESTALE;
    return -1;
  }
  return below;
}

// Removes one entry that is not a directory; on a refusal for lack of
// permission, the directory gets owner access once and the entry another try.
bool remove_file_entry(int directory, const char* name, bool* made_accessible) {
  if (unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
  if ((errno == EACCES || errno == EPERM) && !*made_accessible) {
    *made_accessible = true;
    make_owner_accessible(directory);
    if (unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
  }
  return false;
}

// The same for an empty subdirectory: 1 removed, 0 not empty, -1 failed.
int remove_empty_subdirectory(int directory, const char* name, bool* made_accessible) {
  for (;;) {
    if (unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 1;
    if (errno == ENOTEMPTY || errno == EEXIST) return 0;
    if ((errno == EACCES || errno == EPERM) && !*made_accessible) {
      *made_accessible = true;
      make_owner_accessible(directory);
      continue;
    }
    return -1;
  }
}

void run_hook(RemovalStep step, int directory, int depth) {
  if (removal_step_hook != nullptr) removal_step_hook(step, directory, depth);
}

// Where path is opened from: its last component in the checked parent,
// or the whole path from the working directory when there is none.
const char* in_parent(const char* path, int* directory) {
  int parent = parent_descriptor;
  const char* slash = strrchr(path, '/');
  if (parent < 0 || slash == nullptr) {
    *directory = AT_FDCWD;
    return path;
  }
  *directory = parent;
  return slash + 1;
}

// Ends the removal of the target directory with one line, when anything of
// it stayed.
void report_left_behind(const char* reason) {
  MessageLine line;
  line_start(&line);
  line_text(&line, "Error, couldn't remove target directory '");
  line_escaped(&line, target_directory);
  line_text(&line, "': ");
  line_text(&line, reason);
  line_write(&line, STDERR_FILENO);
}

// The target directory, for the walk to take. The lock's descriptor when
// there is one (whatever now stands at the path): the lock is not needed
// once the removal has begun. Else by the path, checked against the
// identity recorded at its creation.
int open_target_for_removal(bool* moved) {
  *moved = false;
  int held = target_descriptor;
  if (held >= 0) {
    target_descriptor = -1;
    return held;
  }
  int parent;
  const char* name = in_parent(target_directory, &parent);
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (status.st_dev != created_identity.device || status.st_ino != created_identity.inode) {
    *moved = true;
    return -1;
  }
  int top = openat(parent, name, directory_open_flags);
  if (top < 0 && errno == EACCES && status.st_uid == geteuid()) {
    // Made under a umask that left its owner no access.
    if (fchmodat(parent, name, (status.st_mode & 07777) | S_IRWXU, 0) == 0) {
      top = openat(parent, name, directory_open_flags);
    }
  }
  return top;
}

// Parses the decimal digits at *text (at least one, at most 18), moving
// *text past them.
bool parse_digits(const char** text, long* number) {
  long value = 0;
  int digits = 0;
  while (**text >= '0' && **text <= '9') {
    if (digits++ == 18) return false;
    value = value * 10 + (*(*text)++ - '0');
  }
  *number = value;
  return digits > 0;
}

// Parses "<digits>_<11 base64url characters>" up to the end of text, the
// number into *number; false when text is not exactly that.
bool is_number_then_random_text(const char* text, long* number) {
  long value = 0;
  if (!parse_digits(&text, &value) || *text++ != '_') return false;
  for (int i = 0; i < 11; i++) {
    char c = text[i];
    bool base64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!base64url) return false;
  }
  if (text[11] != '\0') return false;
  *number = value;
  return true;
}

// Matches "onefile_<digits>_<6 digits>_<11 base64url characters>" and gives
// the process id in it.
bool is_target_directory_name(const char* name, long* pid) {
  if (strncmp(name, "onefile_", 8) != 0) return false;
  const char* cursor = name + 8;
  long value = 0;
  if (!parse_digits(&cursor, &value) || *cursor++ != '_') return false;
  long microseconds = 0;
  const char* time_start = cursor;
  if (!is_number_then_random_text(cursor, &microseconds)) return false;
  // The microseconds are always six digits.
  if (strchr(time_start, '_') - time_start != 6) return false;
  *pid = value;
  return true;
}

constexpr int sweep_entry_limit = 4096;
constexpr int sweep_removal_limit = 8;
constexpr time_t stale_after_seconds = 60;

}  // namespace

bool identify_directory(int directory, DirectoryIdentity* identity) {
  // One statx gives the device, the inode and the mount's id, which tells a
  // bind mount of the same file system from the directory below it (kernels
  // since 5.8 tell it). Its device is the same number fstat gives; kernels
  // before 4.11 have fstat alone.
#ifdef SYS_statx
  ExtendedStatus extended;
  if (syscall(SYS_statx, directory, "", at_empty_path, statx_inode | statx_mount_id, &extended) == 0 &&
      (extended.stx_mask & statx_inode)) {
    identity->device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    identity->inode = extended.stx_ino;
    identity->mount = (extended.stx_mask & statx_mount_id) ? extended.stx_mnt_id : 0;
    return true;
  }
#endif
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  identity->device = status.st_dev;
  identity->inode = status.st_ino;
  identity->mount = 0;
  return true;
}

// Works relative to directory descriptors and without recursion: it
// descends into the first subdirectory it cannot remove empty, and climbs
// back through ".." once a directory is done, listing the parent again from
// its start. Every directory it enters is recorded by identity, and ".."
// must lead to the recorded parent: a directory that was moved out of the
// tree, or up inside it, stops the walk instead of leading it astray.
bool empty_directory_by_identity(int top, const DirectoryIdentity& expected, RemovalWalk* walk) {
  walk->skipped_count = 0;
  walk->first_error = 0;
  walk->stopped = false;
  // The walk lists top itself, from its start: two descriptors in all.
  int directory = top;
  (void)lseek(directory, 0, SEEK_SET);
  DirectoryIdentity identity;
  if (!identify_directory(directory, &identity) || !same_directory(identity, expected)) {
    close(directory);
    walk->stopped = true;
    note_failure(walk, 0, ESTALE);
    return false;
  }
  int depth = 0;
  walk->levels[0] = {identity, false};
  bool made_accessible = false;
  run_hook(removal_entered_directory, directory, depth);
  alignas(DirectoryEntry) char listing[8192];
  for (;;) {
    bool descended = false;
    bool listing_failed = false;
    while (!descended) {
      ssize_t length = read_directory_entries(directory, listing, sizeof listing);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) {
        note_failure(walk, depth, errno);
        listing_failed = true;
        break;
      }
      if (length == 0) break;
      for (ssize_t offset = 0; offset < length && !descended;) {
        const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(listing + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat status;
          if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) note_failure(walk, depth, errno);
            continue;
          }
          is_directory = S_ISDIR(status.st_mode);
        }
        if (!is_directory) {
          if (!remove_file_entry(directory, name, &made_accessible)) note_failure(walk, depth, errno);
          continue;
        }
        if (is_skipped(walk, entry->d_ino)) continue;
        int removed = remove_empty_subdirectory(directory, name, &made_accessible);
        if (removed == 1) continue;
        int error_number = errno;
        int below = -1;
        DirectoryIdentity below_identity;
        if (removed == 0 && depth == removal_depth_limit) {
          error_number = ENAMETOOLONG;
        } else if (removed == 0) {
          below = open_subdirectory(directory, name, walk->levels[0].identity);
          error_number = errno;
          if (below >= 0 && !identify_directory(below, &below_identity)) {
            error_number = errno;
            close(below);
            below = -1;
          }
          // A subdirectory given up on already (its listed inode number may
          // differ from its own on some file systems).
          if (below >= 0 && is_skipped(walk, below_identity.inode)) {
            close(below);
            continue;
          }
          // Never into another file system, nor another mount of this one.
          if (below >= 0 && (below_identity.device != walk->levels[0].identity.device ||
                             (below_identity.mount != 0 && walk->levels[0].identity.mount != 0 &&
                              below_identity.mount != walk->levels[0].identity.mount))) {
            error_number = EXDEV;
            close(below);
            below = -1;
          }
        }
        if (below < 0) {
          note_failure(walk, depth, error_number);
          if (!skip_from_now_on(walk, entry->d_ino)) {
            close(directory);
            walk->stopped = true;
            return false;
          }
          continue;
        }
        close(directory);
        directory = below;
        depth += 1;
        walk->levels[depth] = {below_identity, false};
        made_accessible = false;
        descended = true;
        run_hook(removal_entered_directory, directory, depth);
      }
    }
    if (descended) continue;
    if (depth == 0) {
      close(directory);
      return !walk->levels[0].incomplete && !listing_failed;
    }
    // This directory is done: back to the recorded parent, or stop.
    run_hook(removal_climbing, directory, depth);
    bool left_something = walk->levels[depth].incomplete || listing_failed;
    uint64_t inode = walk->levels[depth].identity.inode;
    int above = openat(directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error_number = errno;
    close(directory);
    if (above < 0) {
      note_failure(walk, 0, error_number);
      return false;
    }
    DirectoryIdentity above_identity;
    if (!identify_directory(above, &above_identity) ||
        !same_directory(above_identity, walk->levels[depth - 1].identity)) {
      close(above);
      walk->stopped = true;
      note_failure(walk, 0, ESTALE);
      return false;
    }
    directory = above;
    depth -= 1;
    made_accessible = false;
    if (left_something) {
      // Listed again, the parent must not lead back into it.
      note_failure(walk, depth, 0);
      if (!skip_from_now_on(walk, inode)) {
        close(directory);
        walk->stopped = true;
        return false;
      }
    }
  }
}

void permit_target_directory() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  if (target_directory_state == target_directory_not_permitted) target_directory_state = target_directory_permitted;
  restore_signal_mask(&old_mask);
}

void adopt_target_parent(int descriptor, bool shared) {
  parent_is_shared = shared;
  parent_descriptor = descriptor;
}

int target_parent_descriptor() { return parent_descriptor; }

int create_target_directory() {
  // The state changes with the signals blocked: a clean-up either comes
  // first (and the directory is never made) or finds it recorded.
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  if (target_directory_state != target_directory_permitted || interrupting_signal != 0) {
    restore_signal_mask(&old_mask);
    if (interrupting_signal != 0) fatal_interrupted();
    errno = ENOENT;
    fatal_open_for_writing(target_directory);
  }
  int parent;
  const char* name = in_parent(target_directory, &parent);
  if (mkdirat(parent, name, 0700) != 0) {
    int error_number = errno;
    restore_signal_mask(&old_mask);
    // Whatever stands there is not ours: never unpack into it.
    if (error_number == EEXIST) fatal_message_naming("Error, target directory '", target_directory, "' already exists.");
    errno = error_number;
    fatal_open_for_writing(target_directory);
  }
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    int error_number = errno;
    (void)unlinkat(parent, name, AT_REMOVEDIR);
    target_directory_state = target_directory_finished;
    restore_signal_mask(&old_mask);
    errno = error_number;
    fatal_open_for_writing(target_directory);
  }
  created_identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0};
  target_directory_state = target_directory_created;
  // Not close-on-exec: the program inherits the descriptor and the lock.
  int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (directory >= 0 && directory <= STDERR_FILENO) {
    // Never one of the program's standard streams.
    int moved = fcntl(directory, F_DUPFD, STDERR_FILENO + 1);
    close(directory);
    directory = moved;
  }
  DirectoryIdentity identity;
  if (directory >= 0 && (!identify_directory(directory, &identity) || identity.device != created_identity.device ||
                         identity.inode != created_identity.inode)) {
    close(directory);
    directory = -1;
    errno = ESTALE;
  }
  int error_number = errno;
  if (directory >= 0) {
    created_identity = identity;
    (void)flock(directory, LOCK_EX | LOCK_NB);
    target_descriptor = directory;
  }
  restore_signal_mask(&old_mask);
  if (directory < 0) {
    errno = error_number;
    fatal_open_for_writing(target_directory);
  }
  return directory;
}

int target_directory_descriptor() { return target_descriptor; }

void remove_target_directory() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  int state = target_directory_state;
  if (state != target_directory_not_permitted) target_directory_state = target_directory_finished;
  restore_signal_mask(&old_mask);
  if (state != target_directory_created) return;

  int saved_errno = errno;
  bool moved = false;
  int top = open_target_for_removal(&moved);
  if (top < 0) {
    if (moved) {
      report_left_behind("another directory stands at its path");
    } else if (errno != ENOENT) {
      report_left_behind(error_text(errno));
    }
    errno = saved_errno;
    return;
  }
  bool emptied = empty_directory_by_identity(top, created_identity, &target_walk);
  const char* reason = nullptr;
  if (target_walk.stopped) {
    reason = "a directory in it was moved or replaced while it was removed";
  } else if (!emptied) {
    reason = error_text(target_walk.first_error);
  } else {
    // The path must still name the directory that was emptied.
    int parent;
    const char* name = in_parent(target_directory, &parent);
    struct stat status;
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) reason = error_text(errno);
    } else if (status.st_dev != created_identity.device || status.st_ino != created_identity.inode) {
      reason = "another directory stands at its path";
    } else if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      reason = error_text(errno);
    }
  }
  if (reason != nullptr) report_left_behind(reason);
  errno = saved_errno;
}

namespace {

bool close_range_of(unsigned int first, unsigned int last) {
  if (first > last) return true;
#ifdef SYS_close_range
  return syscall(SYS_close_range, first, last, 0) == 0;
#else
  return false;
#endif
}

}  // namespace

void close_descriptors_but_target_directory() {
  // The two kept, in order: the gaps around them are closed.
  int kept[2] = {target_descriptor, parent_descriptor};
  if (kept[0] > kept[1]) {
    int swapped = kept[0];
    kept[0] = kept[1];
    kept[1] = swapped;
  }
  const unsigned int first = STDERR_FILENO + 1;
  bool closed = true;
  unsigned int from = first;
  for (int held : kept) {
    if (held < static_cast<int>(from)) continue;
    closed = closed && close_range_of(from, static_cast<unsigned int>(held) - 1);
    from = static_cast<unsigned int>(held) + 1;
  }
  closed = closed && close_range_of(from, ~0U);
  if (closed) return;
  // Kernels before 5.9: one by one, up to the limit.
  struct rlimit limit;
  int highest = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
  }
  for (int descriptor = static_cast<int>(first); descriptor < highest; descriptor++) {
    if (descriptor != kept[0] && descriptor != kept[1]) (void)close(descriptor);
  }
}

namespace {

// Names of the leftovers one sweep looks for: a function that tells whether
// a name is one and gives the process id in it.
struct LeftoverPattern {
  bool (*matches)(const char* name, const char* context, long* pid);
  const char* context;
  time_t stale_after_seconds;
};

bool matches_target_directory_name(const char* name, const char*, long* pid) {
  return is_target_directory_name(name, pid);
}

// "<base>.partial-<pid>_<11 base64url characters>", base in context.
bool matches_sibling_name(const char* name, const char* base, long* pid) {
  size_t base_length = strlen(base);
  if (strncmp(name, base, base_length) != 0 || strncmp(name + base_length, ".partial-", 9) != 0) return false;
  return is_number_then_random_text(name + base_length + 9, pid);
}

// Removes, in the directory that holds path, directories left by launches
// that died: of the pattern, owned by this user, unlocked, unchanged for
// long enough, and not named after a live process. Bounded work.
void remove_leftovers_beside(const char* path, const LeftoverPattern& pattern) {
  // Only in a checked parent that nobody else can write: there another user
  // could rename a directory of this user's to a leftover's name.
  int parent = parent_descriptor;
  const char* slash = strrchr(path, '/');
  if (parent < 0 || parent_is_shared || slash == nullptr) return;
  const char* own_name = slash + 1;
  int temp = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp < 0) return;
  // By the system call: a process's first call into the vDSO costs two
  // page faults and a lookup of its symbols, more than the call itself.
  struct timespec now;
  (void)syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  // Asked for once a name matches.
  uid_t user = 0;
  bool user_known = false;
  int seen = 0;
  int removed = 0;
  alignas(DirectoryEntry) char listing[8192];
  while (seen < sweep_entry_limit && removed < sweep_removal_limit) {
    ssize_t count = read_directory_entries(temp, listing, sizeof listing);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t offset = 0; offset < count && removed < sweep_removal_limit; seen++) {
      const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(listing + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      long pid = 0;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      if (!pattern.matches(name, pattern.context, &pid) || strcmp(name, own_name) == 0) continue;
      struct stat status;
      if (fstatat(temp, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!user_known) {
        user = geteuid();
        user_known = true;
      }
      if (!S_ISDIR(status.st_mode) || status.st_uid != user) continue;
      if (now.tv_sec - status.st_mtim.tv_sec < pattern.stale_after_seconds) continue;
      // A launcher that still lives (one that holds no lock, say) keeps it.
      if (pid > 0 && pid <= 0x7fffffff && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
      int directory = openat(temp, name, directory_open_flags);
      if (directory < 0) continue;
      DirectoryIdentity identity;
      if (!identify_directory(directory, &identity) || identity.inode != status.st_ino ||
          identity.device != status.st_dev || flock(directory, LOCK_EX | LOCK_NB) != 0) {
        close(directory);
        continue;
      }
      // The walk takes a descriptor of its own; this one keeps the lock.
      int walked = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool emptied = walked >= 0 && empty_directory_by_identity(walked, identity, &sweep_walk);
      struct stat again;
      if (emptied && fstatat(temp, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == identity.inode &&
          again.st_dev == identity.device) {
        (void)unlinkat(temp, name, AT_REMOVEDIR);
      }
      close(directory);
      removed += 1;
    }
  }
  close(temp);
}

}  // namespace

void remove_stale_target_directories() {
  if (cached_launch) return;
  remove_leftovers_beside(target_directory, {matches_target_directory_name, nullptr, stale_after_seconds + 1});
}

// --- The cached mode ---------------------------------------------------------

bool find_cached_directory() {
  int parent;
  const char* name = in_parent(cached_directory, &parent);
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  // Anything else could hold what another user put there.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal_error_naming("Error, cached directory '", cached_directory, "' is not a private directory of this user.", 0);
  }
  return true;
}

int open_cached_directory() {
  int parent;
  const char* name = in_parent(cached_directory, &parent);
  // Not close-on-exec: a script's interpreter opens the program through it.
  int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (directory >= 0 && directory <= STDERR_FILENO) {
    int moved = fcntl(directory, F_DUPFD, STDERR_FILENO + 1);
    close(directory);
    directory = moved;
  }
  struct stat status;
  if (directory < 0 || fstat(directory, &status) != 0) {
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal_error_naming("Error, cached directory '", cached_directory, "' is not a private directory of this user.", 0);
  }
  return directory;
}

void prepare_cached_unpacking(const char* random_text) {
  const char* slash = strrchr(cached_directory, '/');
  if (slash != nullptr) remove_leftovers_beside(cached_directory, {matches_sibling_name, slash + 1, 0});
  // The sibling: "<final>.partial-<pid>_<random>".
  char pid_text[24];
  char* digit = pid_text + sizeof pid_text;
  *--digit = '\0';
  for (long pid = getpid(); digit == pid_text + sizeof pid_text - 1 || pid > 0; pid /= 10) {
    *--digit = static_cast<char>('0' + pid % 10);
  }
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

void publish_cached_directory() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  // Never over what stands there: the first complete tree wins.
  int from_parent, to_parent;
  const char* from = in_parent(target_directory, &from_parent);
  const char* to = in_parent(cached_directory, &to_parent);
  long renamed = syscall(SYS_renameat2, from_parent, from, to_parent, to, 1 /* no replace */);
  if (renamed != 0 && (errno == ENOSYS || errno == EINVAL)) {
    struct stat status;
    renamed = fstatat(to_parent, to, &status, AT_SYMLINK_NOFOLLOW) == 0 ? (errno = EEXIST, -1)
                                                                        : renameat(from_parent, from, to_parent, to);
  }
  int error_number = errno;
  if (renamed == 0) {
    // Kept from now on: no clean-up removes it.
    target_directory_state = target_directory_finished;
    int held = target_descriptor;
    target_descriptor = -1;
    if (held >= 0) close(held);
    restore_signal_mask(&old_mask);
    return;
  }
  restore_signal_mask(&old_mask);
  if (error_number != EEXIST && error_number != ENOTEMPTY) {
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
  // Another launch got there first: its tree is as good as this one.
  remove_target_directory();
  (void)find_cached_directory();
}
