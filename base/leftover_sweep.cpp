#include "base/leftover_sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "base/directory_identity.h"
#include "base/leftover_names.h"
#include "base/removal_walk.h"

namespace {

constexpr int sweep_entry_limit = 4096;
constexpr int sweep_removal_limit = 8;
constexpr time_t stale_after_seconds = 60;

// Only the main flow sweeps.
RemovalWalk sweep_walk;

bool matches_target_directory_name(const char* name, const char*, long* pid) {
  return is_target_directory_name(name, pid);
}

bool matches_sibling_name(const char* name, const char* base, long* pid) { return is_sibling_name(name, base, pid); }

}  // namespace

LeftoverPattern target_directory_leftovers() {
  return {matches_target_directory_name, nullptr, stale_after_seconds + 1};
}

LeftoverPattern sibling_leftovers(const char* base) { return {matches_sibling_name, base, 0}; }

void remove_leftovers_in(int parent, const char* own_name, const LeftoverPattern& pattern) {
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
