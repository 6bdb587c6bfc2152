#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/cache_record.h"
#include "base/cache_record_format.h"
#include "base/directory_identity.h"

namespace {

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
  alignas(DirectoryEntry) char buffer[8192];
  DirectoryListing listing;
  start_directory_listing(&listing, directory, buffer, sizeof buffer);
  while (const DirectoryEntry* listed = next_directory_entry(&listing)) {
    char kind = listed->d_type == DT_DIR ? 'd' : listed->d_type == DT_LNK ? 'l' : 'f';
    if (listed->d_type == DT_UNKNOWN) {
      struct stat named;
      if (fstatat(directory, listed->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
      kind = record_kind_of(named);
    }
    if (!append(writer, &kind, 1) || !append(writer, listed->d_name, strlen(listed->d_name) + 1)) return false;
  }
  if (listing.error != 0) return false;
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
  written = written && cache_record_digest(&reader, writer.flushed, end.length, &end.digest) &&
            pwrite(file, &end, sizeof end, static_cast<off_t>(writer.flushed)) == static_cast<ssize_t>(sizeof end);
  // Cut to its head, it names the tree and does not verify.
  if (!written && named && ftruncate(file, sizeof head) != 0) named = false;
  if (close(file) != 0) written = false;
  if (!written && !named) (void)unlinkat(parent, record_name, 0);
  return written;
}
