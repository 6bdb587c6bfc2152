#include "payload/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "payload/format.h"
#include "payload/parent_levels.h"
#include "payload/reader.h"
#include "payload/unpack_check.h"
#include "payload/unpack_rules.h"

char entry_name[entry_name_capacity];
char entry_path[path_buffer_capacity];
char main_executable_path[path_buffer_capacity];

namespace {

MORVAX_COLD_DATA unsigned char copy_buffer[copy_chunk_size];

int target_directory_fd = -1;
// The file being written, while it is open.
int open_file_fd = -1;
// The parent directory of the last entry and the levels above it
// (payload/parent_levels.h), started with the target directory.
ParentLevels entry_levels;

}  // namespace

int create_target_directory_for_unpacking() {
  TargetCreation outcome;
  int directory = create_target_directory(&outcome);
  if (directory >= 0) return directory;
  if (outcome == target_creation_interrupted) fatal_interrupted();
  if (outcome == target_creation_exists) {
    fatal_message_naming("Error, target directory '", target_directory, "' already exists.");
  }
  if (errno == EACCES || errno == EROFS) {
    // The directory that holds it refused the new one: that one is named,
    // with the system's reason (a read-only file system says so).
    const int error_number = errno;
    char parent[path_buffer_capacity];
    size_t length = strlen(target_directory);
    while (length > 0 && target_directory[length - 1] != '/') length--;
    while (length > 1 && target_directory[length - 1] == '/') length--;
    if (length == 0) {
      parent[length++] = '.';
    } else {
      memcpy(parent, target_directory, length);
    }
    parent[length] = '\0';
    fatal_error_naming("Error, couldn't create a directory in '", parent, "'", error_number);
  }
  fatal_open_for_writing(target_directory);
}

namespace {

// After a call that failed with error_number: the rule's refusal for what
// stands there, or else the system's own reason (a permission, a full
// disk).
UnpackRefusal refusal_after(UnpackRefusal rule, int error_number) {
  return rule.kind != refusal_none ? rule : UnpackRefusal{refusal_cannot_write, error_number};
}

// Returns a descriptor of the directory that holds name (relative to the
// target directory), creating missing directories on the way where make
// and entering each with O_NOFOLLOW; *leaf is set to the last component
// of name.
int open_parent_directory(const char* name, bool make, const char** leaf) {
  if (target_directory_fd < 0) {
    target_directory_fd = create_target_directory_for_unpacking();
    start_parent_levels(&entry_levels, parent_levels_capacity);
  }
  UnpackRefusal refusal;
  const int parent = enter_parent(&entry_levels, target_directory_fd, name, make, leaf, &refusal);
  if (parent < 0) fatal_unpack_refusal(refusal, name, entry_path);
  return parent;
}

void write_chunk(int file, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(file, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      fatal_unpack_failure(entry_path);
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

// Owner execute always; others execute when group read is set.
void add_executable_bits(int file) {
  struct stat status;
  mode_t mode;
  if (fstat(file, &status) == 0) {
    mode = status.st_mode & 07777;
  } else {
    report_errno("fstat", errno);
    // The file was just created by this launcher with 0666 less the umask.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXOTH;
  if (fchmod(file, mode) != 0) report_errno("fchmod", errno);
}

// Returns the file's size.
uint64_t unpack_regular_file(const char* name, unsigned char flags) {
  unsigned char size_bytes[8];
  read_payload_bytes(size_bytes, sizeof size_bytes);
  const uint64_t size = decode_u64_le(size_bytes);
  uint64_t remaining = size;

  int file = -1;
  if (!unpack_checks_only) {
    const char* leaf;
    int parent = open_parent_directory(name, true, &leaf);
    file = openat(parent, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0 && errno == ELOOP) {
      // A symbolic link stands there: replace it, never write through it.
      if (unlinkat(parent, leaf, 0) == 0) {
        file = openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      }
    }
    if (file < 0) {
      const int error_number = errno;
      fatal_unpack_refusal(refusal_after(refusal_for_entry(tree_object_at(parent, leaf), false, false), error_number),
                           name, entry_path);
    }
    open_file_fd = file;
  }
  entry_head_length = 0;

  while (remaining > 0) {
    // A signal ended the launch: stop now, not at the entry's end.
    if (interrupting_signal != 0) fatal_interrupted();
    size_t chunk = remaining < copy_chunk_size ? static_cast<size_t>(remaining) : copy_chunk_size;
    // A piece that straddles the window's end is copied together; the
    // pieces are written as large either way.
    const unsigned char* piece = take_payload_bytes_in_place(chunk);
    if (piece == nullptr) {
      read_payload_bytes(copy_buffer, chunk);
      piece = copy_buffer;
    }
    if (file >= 0) write_chunk(file, piece, chunk);
    if (unpack_checks_only && remaining == size) {
      entry_head_length = chunk < entry_head_capacity ? chunk : entry_head_capacity;
      memcpy(entry_head, piece, entry_head_length);
    }
    remaining -= chunk;
  }
  if (file < 0) return size;
  if (flags & entry_flag_executable) add_executable_bits(file);
  open_file_fd = -1;
  if (close(file) != 0) fatal_unpack_failure(entry_path);
  return size;
}

void unpack_symbolic_link(const char* name) {
  read_entry_text(true);
  if (unpack_checks_only) return;
  const char* leaf;
  int parent = open_parent_directory(name, true, &leaf);
  (void)unlinkat(parent, leaf, 0);
  if (symlinkat(entry_name, parent, leaf) != 0) {
    const int error_number = errno;
    const UnpackRefusal rule = refusal_for_entry(tree_object_at(parent, leaf), true, entry_name[0] == '\0');
    fatal_unpack_refusal(refusal_after(rule, error_number), name, entry_path);
  }
}

}  // namespace

void read_entry_text(bool link_target) {
  for (size_t i = 0;; i++) {
    unsigned char byte;
    read_payload_byte(&byte);
    if (i == entry_name_capacity - 1 && byte != '\0') {
      fatal_unpack_refusal({link_target ? refusal_target_too_long : refusal_name_too_long, 0}, "", entry_path);
    }
    entry_name[i] = static_cast<char>(byte);
    if (byte == '\0') return;
  }
}

namespace {

// Joins the target directory and name into entry_path, for the messages
// and for the first entry's path; ends the launch when it cannot be one.
void build_entry_path(const char* name) {
  size_t directory_length = strlen(target_directory);
  const UnpackRefusal refusal = refusal_for_name(name, directory_length);
  if (refusal.kind != refusal_none) fatal_unpack_refusal(refusal, name, "");
  size_t name_length = strlen(name);
  memmove(entry_path + directory_length + 1, name, name_length + 1);
  memcpy(entry_path, target_directory, directory_length);
  entry_path[directory_length] = '/';
}

// The times table, if one follows the terminator: each named file gets its
// modification time (its access time stays the unpacking's). Anything else
// after the terminator is not read.
void read_times_table() {
  unsigned char marker[sizeof times_table_marker];
  for (unsigned char& byte : marker) {
    if (payload_stream_at_end()) return;
    read_payload_byte(&byte);
  }
  if (memcmp(marker, times_table_marker, sizeof marker) != 0) return;
  unsigned char length_bytes[8];
  read_payload_bytes(length_bytes, sizeof length_bytes);
  const uint64_t length = decode_u64_le(length_bytes);
  for (uint64_t consumed = 0; consumed < length;) {
    read_entry_text(false);
    unsigned char time_bytes[times_record_time_size];
    read_payload_bytes(time_bytes, sizeof time_bytes);
    consumed += strlen(entry_name) + 1 + sizeof time_bytes;
    const int64_t seconds = static_cast<int64_t>(decode_u64_le(time_bytes));
    const uint32_t nanoseconds = static_cast<uint32_t>(time_bytes[8]) | static_cast<uint32_t>(time_bytes[9]) << 8 |
                                 static_cast<uint32_t>(time_bytes[10]) << 16 |
                                 static_cast<uint32_t>(time_bytes[11]) << 24;
    const UnpackRefusal refusal = refusal_for_time(nanoseconds);
    if (refusal.kind != refusal_none) fatal_unpack_refusal(refusal, entry_name, "");
    build_entry_path(entry_name);
    const char* name = entry_path + strlen(target_directory) + 1;
    if (!unpack_checks_only) {
      // The records name what the entries made: nothing is made here.
      const char* leaf;
      int parent = open_parent_directory(name, false, &leaf);
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
      if (utimensat(parent, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error_number = errno;
        fatal_unpack_refusal(refusal_after(refusal_for_time_record(tree_object_at(parent, leaf)), error_number), name,
                             entry_path);
      }
    }
    if (entry_time_hook != nullptr) entry_time_hook(name, seconds, nanoseconds);
  }
}

}  // namespace

void unpack_entry_stream(EntryStreamPosition* position) {
  for (position->entry = 1;; position->entry++) {
    position->offset = payload_stream_offset();
    read_entry_text(false);
    if (entry_name[0] == '\0') break;
    unpack_entry();
  }
  read_times_table();
}

void unpack_entry() {
  if (interrupting_signal != 0) fatal_interrupted();
  build_entry_path(entry_name);
  const size_t directory_length = strlen(target_directory);
  if (main_executable_path[0] == '\0') memcpy(main_executable_path, entry_path, strlen(entry_path) + 1);

  // entry_name receives a link's target, so the name is taken from entry_path.
  const char* name = entry_path + directory_length + 1;
  unsigned char flags;
  read_payload_byte(&flags);
  uint64_t size = 0;
  if (flags & entry_flag_symlink) {
    unpack_symbolic_link(name);
  } else {
    size = unpack_regular_file(name, flags);
  }
  if (entry_read_hook != nullptr) entry_read_hook(name, flags, size);
}

void finish_unpacking() {
  close_parent_levels(&entry_levels);
  // The target directory's own descriptor stays: it holds the lock.
  target_directory_fd = -1;
}

void reset_unpacking() {
  finish_unpacking();
  if (open_file_fd >= 0) close(open_file_fd);
  open_file_fd = -1;
  main_executable_path[0] = '\0';
}
