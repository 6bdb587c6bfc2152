#include "base/target_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/decimal_text.h"
#include "base/detached_process.h"
#include "base/directory_identity.h"
#include "base/launch_mark.h"
#include "base/prefault.h"
#include "base/removal_threads.h"
#include "base/removal_walk.h"
#include "base/report_line.h"
#include "base/signals.h"

char target_directory[path_buffer_capacity];
volatile sig_atomic_t target_directory_state = target_directory_not_permitted;

namespace {

// Recorded when the directory is made, with the signals blocked.
DirectoryIdentity created_identity;
volatile sig_atomic_t target_descriptor = -1;

// The checked directory that holds the target directory (and, in the
// cached mode, the cached directory): O_PATH, -1 when the launch did not
// check one (the command's extract, the tests), and whether group or
// others may write it (a launcher built to accept that).
volatile sig_atomic_t parent_descriptor = -1;
bool parent_is_shared = false;

// The removal of the target directory: the main flow's, once.
MORVAX_COLD_DATA RemovalWalk target_walk;
// Whether its removal starts on threads.
bool large_target = false;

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
  const char* name = name_in_target_parent(target_directory, &parent);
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

// The directory's path as the kernel has it now, read back through its
// descriptor: the removal's own, so that it never grows a stack frame in a
// handler.
MORVAX_COLD_DATA char renamed_path[path_buffer_capacity];

// The emptied target directory, open as directory and renamed since it was
// made: removed by its present name in the checked parent. The name read
// back through /proc is only a hint (it may have changed again since, or
// be a name in another directory): what stands at it in the checked parent
// is removed only when it is the directory itself, by identity. True when
// the directory is gone; false when it is not found there (moved out of
// the parent, no checked parent, no /proc), and it then stays.
bool remove_renamed_directory(int directory) {
  int parent = parent_descriptor;
  if (directory < 0 || parent < 0) return false;
  char link[40];
  char digits[decimal_text_capacity];
  stpcpy(stpcpy(link, "/proc/self/fd/"), decimal_text(directory, digits));
  ssize_t length = readlink(link, renamed_path, sizeof renamed_path - 1);
  if (length <= 0 || renamed_path[0] != '/') return false;
  renamed_path[length] = '\0';
  const char* name = strrchr(renamed_path, '/') + 1;
  struct stat status;
  if (name[0] == '\0' || fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != created_identity.device || status.st_ino != created_identity.inode) {
    return false;
  }
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

const char* name_in_target_parent(const char* path, int* directory) {
  int parent = parent_descriptor;
  const char* slash = strrchr(path, '/');
  if (parent < 0 || slash == nullptr) {
    *directory = AT_FDCWD;
    return path;
  }
  *directory = parent;
  return slash + 1;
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

int create_target_directory(TargetCreation* outcome) {
  // The state changes with the signals blocked: a clean-up either comes
  // first (and the directory is never made) or finds it recorded.
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  if (target_directory_state != target_directory_permitted || interrupting_signal != 0) {
    restore_signal_mask(&old_mask);
    *outcome = interrupting_signal != 0 ? target_creation_interrupted : target_creation_failed;
    errno = ENOENT;
    return -1;
  }
  int parent;
  const char* name = name_in_target_parent(target_directory, &parent);
  if (mkdirat(parent, name, 0700) != 0) {
    int error_number = errno;
    restore_signal_mask(&old_mask);
    // Whatever stands there is not ours: never unpack into it.
    *outcome = error_number == EEXIST ? target_creation_exists : target_creation_failed;
    errno = error_number;
    return -1;
  }
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    int error_number = errno;
    (void)unlinkat(parent, name, AT_REMOVEDIR);
    target_directory_state = target_directory_finished;
    restore_signal_mask(&old_mask);
    *outcome = target_creation_failed;
    errno = error_number;
    return -1;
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
    // What lets a later sweep tell it from the user's own directories of
    // names the template could produce. Where the file system keeps no
    // mark, or refuses it (its room for attributes full), the launch goes on
    // unmarked. A directory made without a checked parent (the command's
    // extract) is the user's: never marked.
    if (parent_descriptor >= 0) (void)set_launch_mark(directory, identity, name);
    target_descriptor = directory;
  }
  restore_signal_mask(&old_mask);
  *outcome = directory >= 0 ? target_creation_made : target_creation_failed;
  errno = error_number;
  return directory;
}

bool target_parent_is_shared() { return parent_is_shared; }

void expect_large_target_directory() { large_target = true; }

int target_directory_descriptor() { return target_descriptor; }

int publish_target_directory(const char* path, bool exchange) {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  // Never over what stands there, unless exchanged with it.
  int from_parent, to_parent;
  const char* from = name_in_target_parent(target_directory, &from_parent);
  const char* to = name_in_target_parent(path, &to_parent);
  long renamed = exchange ? syscall(SYS_renameat2, from_parent, from, to_parent, to, 2 /* RENAME_EXCHANGE */)
                          : rename_without_replacing(from_parent, from, to_parent, to);
  if (renamed != 0 && exchange) {
    int error_number = errno;
    restore_signal_mask(&old_mask);
    return error_number;
  }
  int error_number = renamed == 0 ? 0 : errno;
  if (renamed == 0) {
    // Kept from now on: no clean-up removes it.
    target_directory_state = target_directory_finished;
    int held = target_descriptor;
    target_descriptor = -1;
    if (held >= 0) close(held);
  }
  restore_signal_mask(&old_mask);
  return error_number;
}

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
  // Kept past the walk, which takes top: it tells where the directory is
  // now, if it was renamed.
  // By the system call itself: the C library's fcntl sets FD_CLOEXEC once
  // more, in a second call, for kernels before 2.6.24.
  int kept = static_cast<int>(syscall(SYS_fcntl, top, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  // A large tree: its subtrees first, side by side, and then the walk
  // over what they left, which names the first failure.
  bool stopped = large_target && !empty_subtrees_on_threads(top, created_identity);
  bool emptied = false;
  if (stopped) {
    close(top);
  } else {
    emptied = empty_directory_by_identity(top, created_identity, &target_walk);
    stopped = target_walk.stopped;
  }
  if (!emptied && !stopped && target_walk.first_error == EMFILE && kept >= 0) {
    // Short of descriptors (a launch that failed for want of them): the
    // copy goes, and the walk, which needs three, starts again with its
    // room. A rename is then not followed.
    close(kept);
    kept = -1;
    top = open_target_for_removal(&moved);
    if (top >= 0) emptied = empty_directory_by_identity(top, created_identity, &target_walk);
    stopped = target_walk.stopped;
  }
  const char* reason = nullptr;
  if (stopped) {
    reason = "a directory in it was moved or replaced while it was removed";
  } else if (!emptied) {
    reason = error_text(target_walk.first_error);
  } else {
    // The path must still name the directory that was emptied.
    int parent;
    const char* name = name_in_target_parent(target_directory, &parent);
    struct stat status;
    int found = fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (found != 0 && found != ENOENT) {
      reason = error_text(found);
    } else if (found == ENOENT || status.st_dev != created_identity.device || status.st_ino != created_identity.inode) {
      // Renamed away (where others may write the parent, another user may
      // have put their own at its name, which stays theirs).
      if (!remove_renamed_directory(kept) && found == 0) reason = "another directory stands at its path";
    } else if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      reason = error_text(errno);
    }
  }
  if (kept >= 0) close(kept);
  if (reason != nullptr) report_left_behind(reason);
  errno = saved_errno;
}

namespace {

// The program's processes hold the directory still: a detached copy of the
// launcher waits for the last of them and then removes it as the launcher
// would have, by identity. fresh is a description of its own, which the
// program's processes never had: a blocking lock on it is granted once
// every copy of theirs is closed. The launcher goes on at once; when no
// process can be had, a later launch's sweep removes the directory.
void leave_to_detached_removal(int fresh) {
  target_descriptor = fresh;
  if (start_detached_process() == detached_here) {
    close_descriptors_but_target_directory();
    int locked;
    do {
      locked = flock(fresh, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) remove_target_directory();
    _exit(0);
  }
  target_descriptor = -1;
  close(fresh);
}

}  // namespace

bool remove_target_directory_unless_held() {
  SignalSet old_mask;
  block_handled_signals(&old_mask);
  int held = target_descriptor;
  bool in_use = false;
  if (held >= 0 && target_directory_state == target_directory_created) {
    // The program's processes share the lock through the descriptor they
    // inherited: a fresh descriptor gets it only once none of them holds it.
    int fresh = openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(held);
    target_descriptor = -1;
    if (fresh >= 0 && flock(fresh, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      in_use = true;
      // Theirs until they are gone.
      leave_to_detached_removal(fresh);
      target_directory_state = target_directory_finished;
    } else if (fresh >= 0) {
      target_descriptor = fresh;
    }
  }
  restore_signal_mask(&old_mask);
  if (!in_use) remove_target_directory();
  return !in_use;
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
