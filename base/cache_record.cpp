#include "base/cache_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "base/directory_identity.h"

namespace {

// The record: a head, then one entry per directory of the tree, the tree
// itself first as ".", in the order a breadth-first listing meets them.
// Written and read on the same machine, in its byte order.
struct RecordHead {
  char magic[8];
  uint64_t digest;
  uint64_t device;
  uint64_t inode;
};
struct RecordEntryHead {
  int64_t change_seconds;
  int64_t change_nanoseconds;
  uint16_t path_length;  // then the path and its NUL
};
constexpr char record_magic[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'c', '1'};
constexpr size_t record_capacity = 32768;
constexpr time_t use_mark_seconds = 24 * 3600;

// Only the main flow reads or writes a record, once per launch.
alignas(8) char record[record_capacity];

bool same_change_time(const struct stat& status, const RecordEntryHead& entry) {
  return status.st_ctim.tv_sec == entry.change_seconds && status.st_ctim.tv_nsec == entry.change_nanoseconds;
}

// Appends an entry for path (of length bytes) at *used; false when full.
bool append_entry(size_t* used, const char* path, size_t length) {
  if (length > 4095 || *used + sizeof(RecordEntryHead) + length + 1 > record_capacity) return false;
  RecordEntryHead entry = {0, 0, static_cast<uint16_t>(length)};
  memcpy(record + *used, &entry, sizeof entry);
  memcpy(record + *used + sizeof entry, path, length);
  record[*used + sizeof entry + length] = '\0';
  *used += sizeof entry + length + 1;
  return true;
}

// Lists the directory open as directory (whose path in the tree is path)
// and appends an entry for each subdirectory; false when the record is full.
bool append_subdirectories(int directory, const char* path, size_t path_length, size_t* used) {
  alignas(DirectoryEntry) char listing[8192];
  char joined[4096];
  bool at_top = path_length == 1 && path[0] == '.';
  for (;;) {
    ssize_t length = read_directory_entries(directory, listing, sizeof listing);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return length == 0;
    for (ssize_t offset = 0; offset < length;) {
      const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(listing + offset);
      offset += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      bool is_directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        is_directory = fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
      }
      if (!is_directory) continue;
      size_t name_length = strlen(entry->d_name);
      size_t joined_length = at_top ? name_length : path_length + 1 + name_length;
      if (joined_length >= sizeof joined) return false;
      if (at_top) {
        memcpy(joined, entry->d_name, name_length);
      } else {
        memcpy(joined, path, path_length);
        joined[path_length] = '/';
        memcpy(joined + path_length + 1, entry->d_name, name_length);
      }
      if (!append_entry(used, joined, joined_length)) return false;
    }
  }
}

}  // namespace

bool cache_record_matches(int parent, const char* record_name, int tree, const struct stat& tree_status,
                          uint64_t digest, const char* main_name) {
  int file = openat(parent, record_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return false;
  // The tree's owner is the launch's user, checked before.
  struct stat file_status;
  ssize_t length = fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode) &&
                           file_status.st_uid == tree_status.st_uid
                       ? read(file, record, sizeof record)
                       : -1;
  bool matches = length >= static_cast<ssize_t>(sizeof(RecordHead));
  RecordHead head;
  if (matches) {
    memcpy(&head, record, sizeof head);
    matches = memcmp(head.magic, record_magic, sizeof record_magic) == 0 && head.digest == digest &&
              head.device == static_cast<uint64_t>(tree_status.st_dev) &&
              head.inode == static_cast<uint64_t>(tree_status.st_ino);
  }
  // Every directory as it was when the record was written; the tree's own
  // entry comes first.
  size_t offset = sizeof head;
  bool first = true;
  while (matches && offset < static_cast<size_t>(length)) {
    RecordEntryHead entry;
    if (offset + sizeof entry > static_cast<size_t>(length)) {
      matches = false;
      break;
    }
    memcpy(&entry, record + offset, sizeof entry);
    const char* path = record + offset + sizeof entry;
    offset += sizeof entry + entry.path_length + 1;
    if (offset > static_cast<size_t>(length) || path[entry.path_length] != '\0') {
      matches = false;
      break;
    }
    if (first) {
      matches = same_change_time(tree_status, entry);
      first = false;
      continue;
    }
    struct stat status;
    matches = fstatat(tree, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
              same_change_time(status, entry);
  }
  if (matches) {
    struct stat status;
    matches = !first && fstatat(tree, main_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode);
  }
  if (matches) {
    // By the system call: a process's first call into the vDSO costs two
    // page faults and a lookup of its symbols, more than the call itself.
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 &&
        now.tv_sec - file_status.st_mtim.tv_sec > use_mark_seconds) {
      (void)futimens(file, nullptr);
    }
  }
  close(file);
  return matches;
}

bool write_cache_record(int parent, const char* record_name, int tree, uint64_t digest) {
  struct stat tree_status;
  if (fstat(tree, &tree_status) != 0) return false;
  RecordHead head;
  memcpy(head.magic, record_magic, sizeof record_magic);
  head.digest = digest;
  head.device = static_cast<uint64_t>(tree_status.st_dev);
  head.inode = static_cast<uint64_t>(tree_status.st_ino);
  memcpy(record, &head, sizeof head);
  size_t used = sizeof head;
  (void)append_entry(&used, ".", 1);
  // Breadth first, the record itself the queue: each entry is listed in
  // turn and its subdirectories appended behind the last. A tree with more
  // directories than fit is recorded as far as they fit.
  bool room = true;
  for (size_t offset = sizeof head; offset < used;) {
    RecordEntryHead entry;
    memcpy(&entry, record + offset, sizeof entry);
    const char* path = record + offset + sizeof entry;
    int directory = entry.path_length == 1 && path[0] == '.'
                        ? openat(tree, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : openat(tree, path, directory_open_flags);
    struct stat status;
    if (directory < 0 || fstat(directory, &status) != 0) {
      if (directory >= 0) close(directory);
      return false;
    }
    entry.change_seconds = status.st_ctim.tv_sec;
    entry.change_nanoseconds = status.st_ctim.tv_nsec;
    memcpy(record + offset, &entry, sizeof entry);
    if (room) room = append_subdirectories(directory, path, entry.path_length, &used);
    close(directory);
    offset += sizeof entry + entry.path_length + 1;
  }
  int file = openat(parent, record_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return false;
  bool written = write(file, record, used) == static_cast<ssize_t>(used);
  if (close(file) != 0) written = false;
  if (!written) (void)unlinkat(parent, record_name, 0);
  return written;
}
