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
// itself first as ".", in the order a breadth-first listing meets them,
// then its end. Each entry is its head, its path in the tree and a NUL,
// then its names: for each, a kind ('d' directory, 'l' symbolic link, 'f'
// anything else), the name and a NUL; then zeros to the next multiple of 8
// bytes, so that every entry and every word of it is aligned. Written and
// read on the same machine, in its byte order.
//
// The end's digest (record_digest below) covers what the record says: the
// head's first 32 bytes, each entry but its first 16 bytes (its change
// time), and the record's length. Not the times a launch rewrites in place
// (each entry's change time, the swept parent's time): another launch that
// reads the record meanwhile then finds it whole with either time, and
// either leads it to the same answer.
struct RecordHead {
  // "morvaxc" and the format's digit: every format so far begins with
  // these, the block's digest, the device and the inode.
  char magic[8];
  uint64_t digest;
  uint64_t device;
  uint64_t inode;
  // The tree's birth time, where the file system tells it (else 0): an
  // inode number is given again once its directory is gone, the birth time
  // of a directory made later never.
  int64_t birth_seconds;
  int64_t birth_nanoseconds;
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
struct RecordEnd {
  char mark[8];
  // The whole record's, the end included.
  uint64_t length;
  uint64_t digest;
};
constexpr char record_magic[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'c', '4'};
constexpr size_t magic_family_length = 7;
// What the digest covers of the head, and what every earlier format
// holds: up to the inode.
constexpr size_t named_length = offsetof(RecordHead, swept_parent_seconds);
constexpr size_t earlier_named_length = offsetof(RecordHead, birth_seconds);
constexpr char end_mark[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'e', '4'};
constexpr size_t entry_lengths_offset = offsetof(RecordEntryHead, names_length);
// A Python installation with numpy (2,800 entries) takes about 70 KiB: read
// at once. A larger record is read and written through it in pieces.
constexpr size_t record_capacity = 1 << 20;
// A name, its kind and its NUL.
constexpr size_t name_room = 257;
constexpr size_t path_room = 4096;
constexpr time_t use_mark_seconds = 24 * 3600;

// Only the main flow reads or writes a record, once per launch; the pages
// are touched only as far as a record reaches.
// On a page boundary: a record of up to 4 KiB then costs one page fault.
alignas(4096) MORVAX_COLD_DATA char record[record_capacity];

// Where the entry at offset ends, the next one begins.
uint64_t entry_end(uint64_t offset, const RecordEntryHead& entry) {
  return offset + sizeof entry + ((entry.path_length + 1u + uint64_t{entry.names_length} + 7) & ~uint64_t{7});
}

// The birth time of the open directory, {0, 0} where the file system or
// the kernel does not tell it. statx's own layout up to the birth time.
struct BirthTime {
  int64_t seconds;
  int64_t nanoseconds;
};
BirthTime birth_time_of(int directory) {
  struct {
    uint32_t mask;
    uint32_t block_size;
    uint64_t attributes;
    uint32_t links;
    uint32_t user;
    uint32_t group;
    uint16_t mode;
    uint16_t spare;
    uint64_t inode;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    int64_t access_seconds;
    uint32_t access_nanoseconds;
    int32_t reserved;
    int64_t birth_seconds;
    uint32_t birth_nanoseconds;
    int32_t birth_reserved;
    char rest[160];
  } status;
  constexpr unsigned statx_birth_time = 0x800;
  if (syscall(SYS_statx, directory, "", AT_EMPTY_PATH, statx_birth_time, &status) != 0 ||
      (status.mask & statx_birth_time) == 0) {
    return {0, 0};
  }
  return {status.birth_seconds, status.birth_nanoseconds};
}

// The record's own digest, of 8-byte words: four lanes take the words in
// turn, each word put into its lane by an xor, a rotation and a
// multiplication by an odd constant, each of which changes the lane one to
// one, so that a change of any one word always changes the result (the
// lanes are mixed into it the same way, then spread by a finalizer). It tells a record damaged or cut short, as the block's digest
// does its block, not a deliberate change. Its own, not XXH3's or XXH64's,
// which would add 1 to 8 KiB of code to an image that must stay small
// (the aarch64 one below 192 KiB); the lanes keep it near a word a cycle.
struct RecordDigest {
  uint64_t lanes[4];
  uint64_t words;
};

uint64_t mix(uint64_t state, uint64_t word) {
  state ^= word;
  return ((state << 29) | (state >> 35)) * 0xbf58476d1ce4e5b9ull;
}

// length a multiple of 8.
void digest_words(RecordDigest* digest, const void* bytes, size_t length) {
  const char* from = static_cast<const char*>(bytes);
  for (size_t at = 0; at < length; at += 8) {
    uint64_t word;
    memcpy(&word, from + at, sizeof word);
    uint64_t* lane = &digest->lanes[digest->words++ & 3];
    *lane = mix(*lane, word);
  }
}

// The count bytes (at most the buffer's capacity) at offset, read into the
// buffer unless there already; null when the file ends before them or
// cannot be read.
struct RecordReader {
  int file;
  uint64_t size;
  // The buffer holds the file's bytes from start on, length of them.
  uint64_t start;
  size_t length;
};

const char* bytes_at(RecordReader* reader, uint64_t offset, size_t count) {
  if (offset > reader->size || count > reader->size - offset) return nullptr;
  if (offset >= reader->start && offset + count <= reader->start + reader->length) {
    return record + (offset - reader->start);
  }
  size_t kept = 0;
  if (offset >= reader->start && offset < reader->start + reader->length) {
    kept = static_cast<size_t>(reader->start + reader->length - offset);
    memmove(record, record + (offset - reader->start), kept);
  }
  reader->start = offset;
  reader->length = kept;
  while (reader->length < count) {
    uint64_t left = reader->size - offset - reader->length;
    size_t room = record_capacity - reader->length;
    size_t wanted = left < room ? static_cast<size_t>(left) : room;
    ssize_t got = pread(reader->file, record + reader->length, wanted, static_cast<off_t>(offset + reader->length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    reader->length += static_cast<size_t>(got);
  }
  return record;
}

// The digest of the record, whose entries end at entries_end and which is
// length bytes long with its end; false when its entries do not end there
// or it cannot be read.
bool record_digest(RecordReader* reader, uint64_t entries_end, uint64_t length, uint64_t* result) {
  RecordDigest digest = {{0, 0, 0, 0}, 0};
  const char* bytes = bytes_at(reader, 0, named_length);
  if (bytes == nullptr) return false;
  digest_words(&digest, bytes, named_length);
  for (uint64_t offset = sizeof(RecordHead); offset < entries_end;) {
    RecordEntryHead entry;
    bytes = bytes_at(reader, offset, sizeof entry);
    if (bytes == nullptr) return false;
    memcpy(&entry, bytes, sizeof entry);
    uint64_t next = entry_end(offset, entry);
    if (next > entries_end) return false;
    for (uint64_t from = offset + entry_lengths_offset; from < next;) {
      size_t piece = next - from < record_capacity ? static_cast<size_t>(next - from) : record_capacity;
      bytes = bytes_at(reader, from, piece);
      if (bytes == nullptr) return false;
      digest_words(&digest, bytes, piece);
      from += piece;
    }
    offset = next;
  }
  digest_words(&digest, &length, sizeof length);
  uint64_t combined = digest.words;
  for (uint64_t lane : digest.lanes) combined = mix(combined, lane);
  combined ^= combined >> 31;
  combined *= 0x94d049bb133111ebull;
  *result = combined ^ (combined >> 29);
  return true;
}

bool same_change_time(const struct stat& status, const RecordEntryHead& entry) {
  return status.st_ctim.tv_sec == entry.change_seconds && status.st_ctim.tv_nsec == entry.change_nanoseconds;
}

char kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return 'd';
  if (S_ISLNK(status.st_mode)) return 'l';
  return 'f';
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
    if (fstatat(directory, bytes + 1, &status, AT_SYMLINK_NOFOLLOW) != 0 || kind_of(status) != bytes[0]) return false;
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

// The record being written: the buffer holds what follows the flushed
// bytes, used of them.
struct RecordWriter {
  int file;
  uint64_t flushed;
  size_t used;
};

bool flush(RecordWriter* writer) {
  for (size_t done = 0; done < writer->used;) {
    ssize_t wrote = write(writer->file, record + done, writer->used - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  writer->flushed += writer->used;
  writer->used = 0;
  return true;
}

bool append(RecordWriter* writer, const void* bytes, size_t length) {
  const char* from = static_cast<const char*>(bytes);
  while (length > 0) {
    if (writer->used == record_capacity && !flush(writer)) return false;
    size_t room = record_capacity - writer->used;
    size_t piece = length < room ? length : room;
    memcpy(record + writer->used, from, piece);
    writer->used += piece;
    from += piece;
    length -= piece;
  }
  return true;
}

// Copies count bytes of what is written so far, at offset, to out.
bool written_bytes(const RecordWriter& writer, uint64_t offset, size_t count, char* out) {
  while (count > 0 && offset < writer.flushed) {
    size_t piece = writer.flushed - offset < count ? static_cast<size_t>(writer.flushed - offset) : count;
    ssize_t got = pread(writer.file, out, piece, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  if (count == 0) return true;
  if (offset + count > writer.flushed + writer.used) return false;
  memcpy(out, record + (offset - writer.flushed), count);
  return true;
}

// Records the directory open as directory, at path in the tree: its change
// time and its names. False when the listing or the writing fails.
bool record_directory(RecordWriter* writer, int directory, const char* path) {
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  size_t path_length = strlen(path);
  RecordEntryHead entry = {status.st_ctim.tv_sec, status.st_ctim.tv_nsec, 0, static_cast<uint16_t>(path_length), 0};
  // The head whole in the buffer or whole in the file: its lengths are
  // set once the names are known.
  if (record_capacity - writer->used < sizeof entry && !flush(writer)) return false;
  uint64_t entry_offset = writer->flushed + writer->used;
  if (!append(writer, &entry, sizeof entry) || !append(writer, path, path_length + 1)) return false;
  uint64_t names_start = writer->flushed + writer->used;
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
      if (!append(writer, &kind, 1) || !append(writer, listed->d_name, strlen(listed->d_name) + 1)) return false;
    }
  }
  uint64_t names_length = writer->flushed + writer->used - names_start;
  if (names_length > UINT32_MAX - 8) return false;
  entry.names_length = static_cast<uint32_t>(names_length);
  const char zeros[8] = {};
  if (!append(writer, zeros, entry_end(entry_offset, entry) - (writer->flushed + writer->used))) return false;
  if (entry_offset >= writer->flushed) {
    memcpy(record + (entry_offset - writer->flushed), &entry, sizeof entry);
    return true;
  }
  return pwrite(writer->file, &entry, sizeof entry, static_cast<off_t>(entry_offset)) ==
         static_cast<ssize_t>(sizeof entry);
}

// The walk's place in the record written so far, which is its own queue:
// the subdirectories still to list are the 'd' names of the entries
// written, in order. Bounded whatever the tree's size.
struct TreeCursor {
  // The next name of the entry being walked, and its names' end.
  uint64_t name;
  uint64_t names_end;
  char path[path_room];
};

enum NextDirectory { next_found, next_none, next_failed };

// The next subdirectory to list, its path into child.
NextDirectory next_directory(const RecordWriter& writer, TreeCursor* cursor, char child[path_room]) {
  for (;;) {
    while (cursor->name < cursor->names_end) {
      char name[name_room + 1];
      uint64_t left = cursor->names_end - cursor->name;
      size_t room = left < name_room ? static_cast<size_t>(left) : name_room;
      if (room < 2 || !written_bytes(writer, cursor->name, room, name)) return next_failed;
      name[room] = '\0';
      size_t length = strlen(name + 1);
      cursor->name += length + 2;
      if (name[0] != 'd') continue;
      bool at_top = cursor->path[0] == '.' && cursor->path[1] == '\0';
      size_t path_length = at_top ? 0 : strlen(cursor->path) + 1;
      // Deeper than a path can name: recorded by name only.
      if (path_length + length >= path_room) continue;
      if (!at_top) {
        memcpy(child, cursor->path, path_length - 1);
        child[path_length - 1] = '/';
      }
      memcpy(child + path_length, name + 1, length + 1);
      return next_found;
    }
    // The entry after the one walked.
    uint64_t entry_offset = (cursor->names_end + 7) & ~uint64_t{7};
    if (entry_offset >= writer.flushed + writer.used) return next_none;
    RecordEntryHead entry;
    if (!written_bytes(writer, entry_offset, sizeof entry, reinterpret_cast<char*>(&entry)) ||
        entry.path_length >= path_room ||
        !written_bytes(writer, entry_offset + sizeof entry, entry.path_length + 1u, cursor->path)) {
      return next_failed;
    }
    cursor->name = entry_offset + sizeof entry + entry.path_length + 1;
    cursor->names_end = cursor->name + entry.names_length;
  }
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
  matches = matches && record_digest(&reader, entries_end, end.length, &verified) && verified == end.digest;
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
    bytes = entry.path_length < sizeof path ? bytes_at(&reader, offset + sizeof entry, entry.path_length + 1u) : nullptr;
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
  ssize_t length = fstat(file, &file_status) == 0 && S_ISREG(file_status.st_mode) &&
                           file_status.st_uid == tree_status.st_uid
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
    names = length == static_cast<ssize_t>(named_length) &&
            ((head.birth_seconds == 0 && head.birth_nanoseconds == 0) || (birth.seconds == 0 && birth.nanoseconds == 0) ||
             (head.birth_seconds == birth.seconds && head.birth_nanoseconds == birth.nanoseconds));
  }
  return names;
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
  BirthTime birth = birth_time_of(tree);
  head.birth_seconds = birth.seconds;
  head.birth_nanoseconds = birth.nanoseconds;
  head.swept_parent_seconds = 0;
  head.swept_parent_nanoseconds = 0;
  // Read back as it goes: the walk's queue is the record itself.
  int file = openat(parent, record_name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return false;
  RecordWriter writer = {file, 0, 0};
  // The head at once: from here on the record names the tree, which a
  // later launch may then replace however this one ends (killed while it
  // lists a large tree, or short of room), never takes for another's.
  bool named = append(&writer, &head, sizeof head) && flush(&writer);
  bool written = named;
  // Breadth first: the tree, then each subdirectory its entries name, in
  // their order.
  int top = openat(tree, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  written = written && top >= 0 && record_directory(&writer, top, ".");
  if (top >= 0) close(top);
  TreeCursor cursor;
  cursor.name = sizeof head;
  cursor.names_end = sizeof head;
  char child[path_room];
  while (written) {
    NextDirectory found = next_directory(writer, &cursor, child);
    if (found == next_none) break;
    int directory = found == next_found ? openat(tree, child, directory_open_flags) : -1;
    written = directory >= 0 && record_directory(&writer, directory, child);
    if (directory >= 0) close(directory);
  }
  // The digest last, read back through the buffer as a launch reads it.
  RecordEnd end;
  memcpy(end.mark, end_mark, sizeof end_mark);
  written = written && flush(&writer);
  end.length = writer.flushed + sizeof end;
  RecordReader reader = {file, writer.flushed, 0, 0};
  written = written && record_digest(&reader, writer.flushed, end.length, &end.digest) &&
            pwrite(file, &end, sizeof end, static_cast<off_t>(writer.flushed)) == static_cast<ssize_t>(sizeof end);
  // Cut to its head, it names the tree and does not verify.
  if (!written && named && ftruncate(file, sizeof head) != 0) named = false;
  if (close(file) != 0) written = false;
  if (!written && !named) (void)unlinkat(parent, record_name, 0);
  return written;
}
