#include "base/cache_record.h"

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/cache_record_format.h"
#include "base/prefault.h"

namespace {

constexpr time_t use_mark_seconds = 24 * 3600;

bool same_change_time(const struct stat& status, const RecordEntryHead& entry) {
  return status.st_ctim.tv_sec == entry.change_seconds && status.st_ctim.tv_nsec == entry.change_nanoseconds;
}

// Whether every name recorded from..to (the padding after them included)
// is in directory, of its kind.
bool names_present(RecordReader* reader, int directory, uint64_t from, uint64_t to) {
  while (from < to) {
    size_t room = to - from < name_room ? static_cast<size_t>(to - from) : name_room;
    const char* bytes = bytes_at(reader, from, room);
    if (bytes == nullptr) return false;
    // The padding: up to 7 zeros.
    if (bytes[0] == '\0') return to - from < 8;
    const char* end = room < 2 ? nullptr : static_cast<const char*>(memchr(bytes + 1, '\0', room - 1));
    if (end == nullptr) return false;
    struct stat status;
    if (fstatat(directory, bytes + 1, &status, AT_SYMLINK_NOFOLLOW) != 0 || record_kind_of(status) != bytes[0])
      return false;
    from += static_cast<size_t>(end - bytes) + 1;
  }
  return true;
}

// Whether the directory at path in tree still holds every name recorded
// from..to.
bool directory_complete(RecordReader* reader, int tree, const char* path, uint64_t from, uint64_t to) {
  bool at_top = path[0] == '.' && path[1] == '\0';
  int directory = at_top ? tree : openat(tree, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return false;
  bool complete = names_present(reader, directory, from, to);
  if (!at_top) close(directory);
  return complete;
}

}  // namespace

bool cache_record_matches(int parent, const char* record_name, int tree, const struct stat& tree_status,
                          uint64_t digest, const char* main_name, struct timespec* swept_parent) {
  int file = openat(parent, record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  // The tree's owner is the launch's user, checked before.
  struct stat file_status;
  bool matches = fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode) &&
                 file_status.st_uid == tree_status.st_uid &&
                 file_status.st_size >= static_cast<off_t>(sizeof(RecordHead) + sizeof(RecordEnd));
  RecordReader reader = {file, matches ? static_cast<uint64_t>(file_status.st_size) : 0, 0, 0};
  RecordHead head;
  RecordEnd end;
  if (matches) {
    // An ordinary record in one read, its end with it.
    size_t first = reader.size < record_capacity ? static_cast<size_t>(reader.size) : record_capacity;
    prefault_pages(record, first);
    const char* bytes = bytes_at(&reader, 0, first);
    if (bytes != nullptr) memcpy(&head, bytes, sizeof head);
    // In the buffer already unless the record is larger.
    const char* tail = bytes != nullptr ? bytes_at(&reader, reader.size - sizeof end, sizeof end) : nullptr;
    if (tail != nullptr) memcpy(&end, tail, sizeof end);
    matches = tail != nullptr && memcmp(head.magic, record_magic, sizeof record_magic) == 0 && head.digest == digest &&
              head.device == static_cast<uint64_t>(tree_status.st_dev) &&
              head.inode == static_cast<uint64_t>(tree_status.st_ino) &&
              memcmp(end.mark, end_mark, sizeof end_mark) == 0 && end.length == reader.size;
  }
  // Whole first: nothing of a record that does not verify is taken.
  uint64_t entries_end = reader.size - sizeof end;
  uint64_t verified = 0;
  matches = matches && cache_record_digest(&reader, entries_end, end.length, &verified) && verified == end.digest;
  // Every directory as it was when the record was written, or holding all
  // it held then; the tree's own entry comes first.
  uint64_t offset = sizeof head;
  bool first = true;
  bool refreshed = false;
  int writable = -1;
  while (matches && offset < entries_end) {
    RecordEntryHead entry;
    const char* bytes = bytes_at(&reader, offset, sizeof entry);
    if (bytes == nullptr) {
      matches = false;
      break;
    }
    memcpy(&entry, bytes, sizeof entry);
    char path[path_room];
    uint64_t names_start = offset + sizeof entry + entry.path_length + 1;
    uint64_t next = entry_end(offset, entry);
    bytes =
        entry.path_length < sizeof path ? bytes_at(&reader, offset + sizeof entry, entry.path_length + 1u) : nullptr;
    if (bytes == nullptr || bytes[entry.path_length] != '\0') {
      matches = false;
      break;
    }
    memcpy(path, bytes, entry.path_length + 1u);
    struct stat status;
    if (first) {
      matches = strcmp(path, ".") == 0;
      status = tree_status;
    } else {
      matches = fstatat(tree, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    if (matches && !same_change_time(status, entry)) {
      // Changed since: complete still, it is recorded as it is now, in
      // place (the digest does not cover the time).
      matches = directory_complete(&reader, tree, path, names_start, next);
      if (matches && writable < 0) writable = openat(parent, record_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (matches && writable >= 0) {
        const int64_t change[2] = {status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
        (void)pwrite(writable, change, sizeof change, static_cast<off_t>(offset));
        refreshed = true;
      }
    }
    first = false;
    offset = next;
  }
  if (writable >= 0) close(writable);
  if (matches) {
    struct stat status;
    matches = !first && fstatat(tree, main_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode);
  }
  if (matches && !refreshed) {
    // By the system call: a process's first call into the vDSO costs two
    // page faults and a lookup of its symbols, more than the call itself.
    // (A refresh has marked the use by its writing.)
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

bool cache_record_names_tree(int parent, const char* record_name, int tree, const struct stat& tree_status) {
  int file = openat(parent, record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat file_status;
  RecordHead head;
  ssize_t length =
      fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode) && file_status.st_uid == tree_status.st_uid
          ? pread(file, &head, named_length, 0)
          : -1;
  close(file);
  bool names = length >= static_cast<ssize_t>(earlier_named_length) &&
               memcmp(head.magic, record_magic, magic_family_length) == 0 &&
               head.device == static_cast<uint64_t>(tree_status.st_dev) &&
               head.inode == static_cast<uint64_t>(tree_status.st_ino);
  // This format's record tells a directory that took a gone tree's number
  // from the tree, where the file system keeps birth times.
  if (names && head.magic[magic_family_length] == record_magic[magic_family_length]) {
    BirthTime birth = birth_time_of(tree);
    names =
        length == static_cast<ssize_t>(named_length) &&
        ((head.birth_seconds == 0 && head.birth_nanoseconds == 0) || (birth.seconds == 0 && birth.nanoseconds == 0) ||
         (head.birth_seconds == birth.seconds && head.birth_nanoseconds == birth.nanoseconds));
  }
  return names;
}

bool describe_cache_record(int parent, const char* record_name, int tree, const struct stat& tree_status,
                           uint64_t* digest, bool* whole) {
  if (!cache_record_names_tree(parent, record_name, tree, tree_status)) return false;
  int file = openat(parent, record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat file_status;
  RecordReader reader = {file, 0, 0, 0};
  RecordHead head;
  RecordEnd end;
  bool named = fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode);
  if (named) reader.size = static_cast<uint64_t>(file_status.st_size);
  const char* bytes = named ? bytes_at(&reader, 0, earlier_named_length) : nullptr;
  if (bytes != nullptr) memcpy(&head, bytes, earlier_named_length);
  *digest = bytes != nullptr ? head.digest : 0;
  *whole = false;
  if (bytes != nullptr && memcmp(head.magic, record_magic, sizeof record_magic) == 0 &&
      reader.size >= sizeof head + sizeof end) {
    const char* tail = bytes_at(&reader, reader.size - sizeof end, sizeof end);
    if (tail != nullptr) memcpy(&end, tail, sizeof end);
    uint64_t verified = 0;
    *whole = tail != nullptr && memcmp(end.mark, end_mark, sizeof end_mark) == 0 && end.length == reader.size &&
             cache_record_digest(&reader, reader.size - sizeof end, end.length, &verified) && verified == end.digest;
  }
  close(file);
  return bytes != nullptr;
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
