#include "base/removal_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

void (*removal_step_hook)(RemovalStep step, int directory, int depth) = nullptr;

namespace {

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

// A directory below the deepest recorded level moves up into top under a
// name of its own, so that the walk reaches it again from the top. Returns
// 0, or the error.
int move_to_top(int directory, const char* name, int top) {
  static const char digits[] = "0123456789abcdef";
  char fresh[32] = "morvax-deep-";
  for (unsigned int attempt = 0; attempt < 64; attempt++) {
    unsigned int serial = attempt;
    char* end = fresh + 12;
    for (int i = 0; i < 4; i++, serial >>= 4) *end++ = digits[serial & 15];
    *end = '\0';
    if (rename_without_replacing(directory, name, top, fresh) == 0) return 0;
    if (errno != EEXIST && errno != ENOTEMPTY) return errno;
  }
  return EEXIST;
}

}  // namespace

// Works relative to directory descriptors and without recursion: it
// descends into the first subdirectory it cannot remove empty, and climbs
// back through ".." once a directory is done, listing the parent again from
// its start. Every directory it enters is recorded by identity, and ".."
// must lead to the recorded parent: a directory that was moved out of the
// tree, or up inside it, stops the walk instead of leading it astray. The
// top stays open throughout: a subdirectory below the deepest recorded
// level is moved up into it, and a walk that lost its way up because
// something else removed the directories it was in starts again there.
// What vanishes under the walk (another removal at the same time) counts
// as removed.
bool empty_directory_by_identity(int top, const DirectoryIdentity& expected, RemovalWalk* walk) {
  walk->skipped_count = 0;
  walk->first_error = 0;
  walk->stopped = false;
  // The walk lists top itself, from its start: three descriptors in all.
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
  // Starts again from the top after losing the way up; bounded, since each
  // time something else removed part of the tree.
  int restarts = 0;
  run_hook(removal_entered_directory, directory, depth);
  alignas(DirectoryEntry) char buffer[8192];
  for (;;) {
    bool descended = false;
    bool listing_failed = false;
    DirectoryListing listing;
    start_directory_listing(&listing, directory, buffer, sizeof buffer);
    while (!descended) {
      const DirectoryEntry* entry = next_directory_entry(&listing);
      // A directory removed meanwhile lists nothing.
      if (entry == nullptr && listing.error != 0 && listing.error != ENOENT) {
        note_failure(walk, depth, listing.error);
        listing_failed = true;
      }
      if (entry == nullptr) break;
      const char* name = entry->d_name;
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
        // No level left to record it: up into the top, reached again
        // from there.
        error_number = move_to_top(directory, name, top);
        if (error_number == 0 || error_number == ENOENT) continue;
      } else if (removed == 0) {
        below = open_subdirectory(directory, name, walk->levels[0].identity);
        error_number = errno;
        // Removed by something else since it was listed.
        if (below < 0 && error_number == ENOENT) continue;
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
          // More stay than the walk can tell apart: it ends here, and the
          // first error says why they stay.
          if (directory != top) close(directory);
          close(top);
          return false;
        }
        continue;
      }
      if (directory != top) close(directory);
      directory = below;
      depth += 1;
      walk->levels[depth] = {below_identity, false};
      made_accessible = false;
      descended = true;
      run_hook(removal_entered_directory, directory, depth);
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
    if (above < 0 && error_number == ENOENT && restarts < removal_restart_limit) {
      // Removed from under the walk, and its parent with it.
      restarts += 1;
      directory = top;
      (void)lseek(directory, 0, SEEK_SET);
      depth = 0;
      made_accessible = false;
      continue;
    }
    if (above < 0) {
      close(top);
      note_failure(walk, 0, error_number);
      return false;
    }
    DirectoryIdentity above_identity;
    if (!identify_directory(above, &above_identity) ||
        !same_directory(above_identity, walk->levels[depth - 1].identity)) {
      close(above);
      close(top);
      walk->stopped = true;
      note_failure(walk, 0, ESTALE);
      return false;
    }
    depth -= 1;
    if (depth == 0) {
      // The top's own descriptor, listed again from its start.
      close(above);
      above = top;
      (void)lseek(above, 0, SEEK_SET);
    }
    directory = above;
    made_accessible = false;
    if (left_something) {
      // Listed again, the parent must not lead back into it.
      note_failure(walk, depth, 0);
      if (!skip_from_now_on(walk, inode)) {
        if (directory != top) close(directory);
        close(top);
        return false;
      }
    }
  }
}
