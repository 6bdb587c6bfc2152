#include "base/cache_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "base/directory_identity.h"
#include "base/prefault.h"

namespace {

// The record: a head, then one entry per directory of the tree, the tree
// itself first as ".", in the order a breadth-first listing meets them.
// Each entry is its head, its path in the tree and a NUL, then its names:
// for each, a kind ('d' directory, 'l' symbolic link, 'f' anything else),
// the name and a NUL. Written and read on the same machine, in its byte
// order.
struct RecordHead {
  char magic[8];
  uint64_t digest;
  uint64_t device;
  uint64_t inode;
  // The parent's modification time when a sweep last left it clean; 0
  // until one has.
  int64_t swept_parent_seconds;
  int64_t swept_parent_nanoseconds;
};
struct RecordEntryHead {
  int64_t change_seconds;
  int64_t change_nanoseconds;
  uint32_t names_length;
  uint16_t path_length;
  uint16_t unused;
};
constexpr char record_magic[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'c', '3'};
// A Python installation with numpy (2,800 entries) takes about 70 KiB.
constexpr size_t record_capacity = 1 << 20;
constexpr size_t queue_capacity = 256 * 1024;
constexpr time_t use_mark_seconds = 24 * 3600;

// Only the main flow reads or writes a record, once per launch; the pages
// are touched only as far as a record reaches.
// On a page boundary: a record of up to 4 KiB then costs one page fault.
alignas(4096) MORVAX_COLD_DATA char record[record_capacity];
// The directories still to list when writing, as NUL-terminated paths.
MORVAX_COLD_DATA char queue[queue_capacity];

bool same_change_time(const struct stat& status, const RecordEntryHead& entry) {
  return status.st_ctim.tv_sec == entry.change_seconds && status.st_ctim.tv_nsec == entry.change_nanoseconds;
}

char kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return 'd';
  if (S_ISLNK(status.st_mode)) return 'l';
  return 'f';
}

// Every name of names (length bytes of kinds and names) is in directory,
// of its kind.
bool names_present(int directory, const char* names, size_t length) {
  for (size_t offset = 0; offset < length;) {
    char kind = names[offset];
    const char* name = names + offset + 1;
    const char* end = static_cast<const char*>(memchr(name, '\0', length - offset - 1));
    if (offset + 1 >= length || end == nullptr) return false;
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || kind_of(status) != kind) return false;
    offset = static_cast<size_t>(end - names) + 1;
  }
  return true;
}

// Whether the directory at path in tree (its status there as given) still
// holds every name it held when the entry was recorded.
bool directory_complete(int tree, const char* path, const char* names, size_t names_length) {
  bool at_top = path[0] == '.' && path[1] == '\0';
  int directory = at_top ? tree : openat(tree, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return false;
  bool complete = names_present(directory, names, names_length);
  if (!at_top) close(directory);
  return complete;
}

// Appends length bytes at *used; false when the record is full.
bool append(size_t* used, const void* bytes, size_t length) {
  if (*used + length > record_capacity) return false;
  memcpy(record + *used, bytes, length);
  *used += length;
  return true;
}

// Appends path/name (or name at the top) to the queue at *queued; false
// when it is full.
bool enqueue(size_t* queued, const char* path, size_t path_length, const char* name) {
  bool at_top = path_length == 1 && path[0] == '.';
  size_t name_length = strlen(name);
  size_t length = at_top ? name_length : path_length + 1 + name_length;
  if (length > 4095 || *queued + length + 1 > queue_capacity) return false;
  char* out = queue + *queued;
  if (!at_top) {
    memcpy(out, path, path_length);
    out[path_length] = '/';
    out += path_length + 1;
  }
  memcpy(out, name, name_length + 1);
  *queued += length + 1;
  return true;
}

// Records the directory open as directory, at path in the tree, at *used:
// its change time and its names, queueing its subdirectories. False when
// the record is full (the entry is then left out) or the listing fails.
bool record_directory(int directory, const char* path, size_t* used, size_t* queued, bool* full) {
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  size_t start = *used;
  size_t path_length = strlen(path);
  RecordEntryHead entry = {status.st_ctim.tv_sec, status.st_ctim.tv_nsec, 0, static_cast<uint16_t>(path_length), 0};
  if (!append(used, &entry, sizeof entry) || !append(used, path, path_length + 1)) {
    *used = start;
    *full = true;
    return true;
  }
  size_t names_start = *used;
  alignas(DirectoryEntry) char listing[8192];
  for (;;) {
    ssize_t length = read_directory_entries(directory, listing, sizeof listing);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return false;
    if (length == 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const DirectoryEntry* listed = reinterpret_cast<const DirectoryEntry*>(listing + offset);
      offset += listed->d_reclen;
      if (is_dot_or_dot_dot(listed->d_name)) continue;
      char kind = listed->d_type == DT_DIR ? 'd' : listed->d_type == DT_LNK ? 'l' : 'f';
      if (listed->d_type == DT_UNKNOWN) {
        struct stat named;
        if (fstatat(directory, listed->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
        kind = kind_of(named);
      }
      if (!append(used, &kind, 1) || !append(used, listed->d_name, strlen(listed->d_name) + 1)) {
        *used = start;
        *full = true;
        return true;
      }
      // A subdirectory the queue cannot take is recorded by name only.
      if (kind == 'd') (void)enqueue(queued, path, path_length, listed->d_name);
    }
  }
  entry.names_length = static_cast<uint32_t>(*used - names_start);
  memcpy(record + start, &entry, sizeof entry);
  return true;
}

}  // namespace

bool cache_record_matches(int parent, const char* record_name, int tree, const struct stat& tree_status,
                          uint64_t digest, const char* main_name, struct timespec* swept_parent) {
  int file = openat(parent, record_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return false;
  // The tree's owner is the launch's user, checked before.
  struct stat file_status;
  ssize_t length = -1;
  if (fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode) && file_status.st_uid == tree_status.st_uid &&
      file_status.st_size >= static_cast<off_t>(sizeof(RecordHead)) &&
      file_status.st_size <= static_cast<off_t>(record_capacity)) {
    prefault_pages(record, static_cast<size_t>(file_status.st_size));
    length = 0;
    while (length < file_status.st_size) {
      ssize_t got = read(file, record + length, record_capacity - static_cast<size_t>(length));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      length += got;
    }
  }
  bool matches = length == file_status.st_size && length > 0;
  RecordHead head;
  if (matches) {
    memcpy(&head, record, sizeof head);
    matches = memcmp(head.magic, record_magic, sizeof record_magic) == 0 && head.digest == digest &&
              head.device == static_cast<uint64_t>(tree_status.st_dev) &&
              head.inode == static_cast<uint64_t>(tree_status.st_ino);
  }
  // Every directory as it was when the record was written, or holding all
  // it held then; the tree's own entry comes first.
  size_t offset = sizeof head;
  size_t end = static_cast<size_t>(length);
  bool first = true;
  bool refreshed = false;
  while (matches && offset < end) {
    RecordEntryHead entry;
    if (offset + sizeof entry > end) {
      matches = false;
      break;
    }
    memcpy(&entry, record + offset, sizeof entry);
    const char* path = record + offset + sizeof entry;
    const char* names = path + entry.path_length + 1;
    size_t next = offset + sizeof entry + entry.path_length + 1 + entry.names_length;
    if (next > end || path[entry.path_length] != '\0' || (first && strcmp(path, ".") != 0)) {
      matches = false;
      break;
    }
    struct stat status;
    if (first) {
      status = tree_status;
    } else if (fstatat(tree, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
      matches = false;
      break;
    }
    if (!same_change_time(status, entry)) {
      // Changed since: complete still, it is recorded as it is now.
      matches = directory_complete(tree, path, names, entry.names_length);
      entry.change_seconds = status.st_ctim.tv_sec;
      entry.change_nanoseconds = status.st_ctim.tv_nsec;
      memcpy(record + offset, &entry, sizeof entry);
      refreshed = true;
    }
    first = false;
    offset = next;
  }
  if (matches) {
    struct stat status;
    matches = !first && fstatat(tree, main_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode);
  }
  if (matches && refreshed) {
    // In place, at the same length: another launch that reads it meanwhile
    // sees either change time, and either leads it to the same answer.
    int writable = openat(parent, record_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (writable >= 0) {
      (void)pwrite(writable, record, static_cast<size_t>(length), 0);
      close(writable);
    }
  } else if (matches) {
    // By the system call: a process's first call into the vDSO costs two
    // page faults and a lookup of its symbols, more than the call itself.
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 &&
        now.tv_sec - file_status.st_mtim.tv_sec > use_mark_seconds) {
      (void)futimens(file, nullptr);
    }
  }
  close(file);
  if (matches) {
    swept_parent->tv_sec = static_cast<time_t>(head.swept_parent_seconds);
    swept_parent->tv_nsec = static_cast<long>(head.swept_parent_nanoseconds);
  }
  return matches;
}

void mark_cache_record_swept(int parent, const char* record_name, const struct timespec& parent_modified) {
  // A change of the parent within the same tick of its clock would carry
  // the same time: only a time well past is recorded.
  struct timespec now;
  if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) return;
  int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - parent_modified.tv_sec) * 1000000000 +
                   (now.tv_nsec - parent_modified.tv_nsec);
  if (age_ns < 50 * 1000000) return;
  int file = openat(parent, record_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return;
  const int64_t swept[2] = {parent_modified.tv_sec, parent_modified.tv_nsec};
  (void)pwrite(file, swept, sizeof swept, offsetof(RecordHead, swept_parent_seconds));
  close(file);
}

bool write_cache_record(int parent, const char* record_name, int tree, uint64_t digest) {
  struct stat tree_status;
  if (fstat(tree, &tree_status) != 0) return false;
  RecordHead head;
  memcpy(head.magic, record_magic, sizeof record_magic);
  head.digest = digest;
  head.device = static_cast<uint64_t>(tree_status.st_dev);
  head.inode = static_cast<uint64_t>(tree_status.st_ino);
  head.swept_parent_seconds = 0;
  head.swept_parent_nanoseconds = 0;
  memcpy(record, &head, sizeof head);
  size_t used = sizeof head;
  memcpy(queue, ".", 2);
  size_t queued = 2;
  // Breadth first: each directory in the queue is listed in turn and its
  // subdirectories queued behind the last. A tree with more than the record
  // holds is recorded as far as it fits.
  bool full = false;
  for (size_t next = 0; next < queued && !full;) {
    const char* path = queue + next;
    next += strlen(path) + 1;
    bool at_top = path[0] == '.' && path[1] == '\0';
    int directory = at_top ? openat(tree, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : openat(tree, path, directory_open_flags);
    if (directory < 0) return false;
    bool listed = record_directory(directory, path, &used, &queued, &full);
    close(directory);
    if (!listed) return false;
  }
  int file = openat(parent, record_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return false;
  bool written = write(file, record, used) == static_cast<ssize_t>(used);
  if (close(file) != 0) written = false;
  if (!written) (void)unlinkat(parent, record_name, 0);
  return written;
}
