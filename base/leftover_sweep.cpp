#include "base/leftover_sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/directory_identity.h"
#include "base/launch_mark.h"
#include "base/leftover_names.h"
#include "base/prefault.h"
#include "base/removal_walk.h"

namespace {

constexpr int sweep_entry_limit = 4096;
constexpr int sweep_removal_limit = 8;
constexpr time_t unused_build_seconds = 30 * 24 * 3600;

// "<name><suffix>" into mark; false when it does not fit a name.
bool use_mark_name(const char* name, const char* suffix, char mark[256]) {
  size_t length = strlen(name);
  size_t suffix_length = strlen(suffix);
  if (length + suffix_length >= 256) return false;
  memcpy(mark, name, length);
  memcpy(mark + length, suffix, suffix_length + 1);
  return true;
}

// Only the main flow sweeps.
MORVAX_COLD_DATA RemovalWalk sweep_walk;

bool matches_sibling_name(const char* name, const char* base, long* pid) { return is_sibling_name(name, base, pid); }

bool matches_build_sibling_name(const char* name, const char* base, long* pid) {
  return is_build_sibling_name(name, base, pid);
}

bool matches_older_build(const char* name, const char* stem, long* pid) {
  *pid = 0;
  return is_older_build_name(name, stem);
}

}  // namespace

LeftoverPattern sibling_leftovers(const char* base, bool any_age) {
  return {matches_sibling_name, base, any_age ? 0 : leftover_stale_after_seconds + 1, nullptr};
}

LeftoverPattern build_sibling_leftovers(const char* base) {
  return {matches_build_sibling_name, base, leftover_stale_after_seconds + 1, nullptr};
}

LeftoverPattern older_build_leftovers(const char* stem, const char* use_mark_suffix) {
  return {matches_older_build, stem, unused_build_seconds, use_mark_suffix};
}

namespace {

enum LeftoverOutcome { leftover_kept, leftover_removed, leftover_stays };

// Whether the open directory, called name, a leftover's name, is one as
// proof asks.
bool proven_leftover(int directory, const DirectoryIdentity& identity, const char* name, LeftoverProof proof) {
  if (proof == leftover_proof_name) return true;
  LaunchMark mark = read_launch_mark(directory, identity, name);
  return mark == launch_mark_valid || (mark == launch_mark_unsupported && proof == leftover_proof_mark_or_name);
}

// One directory of the pattern, named name in temp: removed when it is this
// user's, proven a leftover, unlocked, old enough and not a live launcher's.
LeftoverOutcome remove_leftover(int temp, const char* name, long pid, const LeftoverPattern& pattern,
                                const struct timespec& now, uid_t* user, bool* user_known) {
  struct stat status;
  if (fstatat(temp, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return leftover_kept;
  if (!*user_known) {
    *user = geteuid();
    *user_known = true;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != *user) return leftover_kept;
  time_t changed = status.st_mtim.tv_sec;
  char mark[256];
  bool has_mark = false;
  if (pattern.use_mark_suffix != nullptr) {
    struct stat mark_status;
    if (!use_mark_name(name, pattern.use_mark_suffix, mark)) return leftover_kept;
    has_mark = fstatat(temp, mark, &mark_status, AT_SYMLINK_NOFOLLOW) == 0;
    if (has_mark && mark_status.st_mtim.tv_sec > changed) changed = mark_status.st_mtim.tv_sec;
  }
  if (now.tv_sec - changed < pattern.stale_after_seconds) return leftover_kept;
  // A launcher that still lives (one that holds no lock, say) keeps it.
  if (pid > 0 && pid <= 0x7fffffff && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return leftover_kept;
  int directory = openat(temp, name, directory_open_flags);
  if (directory < 0) return leftover_kept;
  DirectoryIdentity identity;
  if (!identify_directory(directory, &identity) || identity.inode != status.st_ino ||
      identity.device != status.st_dev || !proven_leftover(directory, identity, name, pattern.proof) ||
      flock(directory, LOCK_EX | LOCK_NB) != 0) {
    close(directory);
    return leftover_kept;
  }
  // The walk takes a descriptor of its own; this one keeps the lock.
  int walked = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool emptied = walked >= 0 && empty_directory_by_identity(walked, identity, &sweep_walk);
  struct stat again;
  bool removed = false;
  if (emptied && fstatat(temp, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == identity.inode &&
      again.st_dev == identity.device) {
    // The use mark last: while it stays, so does its directory's age.
    removed = unlinkat(temp, name, AT_REMOVEDIR) == 0;
    if (removed && has_mark) (void)unlinkat(temp, mark, 0);
  }
  close(directory);
  return removed ? leftover_removed : leftover_stays;
}

}  // namespace

bool remove_leftovers_in(int parent, const char* own_name, const LeftoverPattern& pattern) {
  int temp = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp < 0) return false;
  // By the system call: a process's first call into the vDSO costs two
  // page faults and a lookup of its symbols, more than the call itself.
  struct timespec now;
  (void)syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  // Asked for once a name matches.
  uid_t user = 0;
  bool user_known = false;
  int seen = 0;
  int worked_on = 0;
  bool listed_whole = false;
  bool none_stays = true;
  alignas(DirectoryEntry) char buffer[8192];
  DirectoryListing listing;
  start_directory_listing(&listing, temp, buffer, sizeof buffer);
  for (; seen < sweep_entry_limit && worked_on < sweep_removal_limit; seen++) {
    const DirectoryEntry* entry = next_directory_entry(&listing);
    if (entry == nullptr) {
      listed_whole = listing.error == 0;
      break;
    }
    const char* name = entry->d_name;
    long pid = 0;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (!pattern.matches(name, pattern.context, &pid) || strcmp(name, own_name) == 0) continue;
    LeftoverOutcome outcome = remove_leftover(temp, name, pid, pattern, now, &user, &user_known);
    if (outcome != leftover_kept) worked_on += 1;
    if (outcome != leftover_removed) none_stays = false;
  }
  close(temp);
  return listed_whole && none_stays;
}
