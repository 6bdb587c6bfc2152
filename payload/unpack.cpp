#include "payload/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "base/worker_thread.h"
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

// --- Writing beside the decoder ---------------------------------------------
//
// A block of one frame is decoded on one core; for a large one a writer
// thread beside it takes the write calls, so that the decoder fills one
// slot while the others are written. A small block never starts it: its
// files are written as they are decoded, on the launch's only thread.
//
// The writer only writes: it blocks every signal, opens, closes and names
// nothing, and keeps the errno of a failed write for the main thread,
// which reports it. A file is drained before the main thread changes its
// mode or closes it, so that a failure names the file it happened in.
//
// The main thread waits for a slot in ppoll with the handled signals let
// in for the wait alone: a signal ends the wait (and the launch) even when
// the write it waits for does not end (a file system that holds it). A
// launch that fails ends the writer before it removes the tree (see
// retire_write_behind): joined when it is between writes, else left in the
// one call it is in, after which it uses no descriptor again.
//
// A slot is a window or more, so the decoder decodes into it directly, not
// through its window. The writer's idle time (a slot's write takes about a
// quarter of its decoding) goes to making the decoder's history present
// ahead of the decoder; the main thread frees the decoder only after the
// writer is joined (finish_unpacking).

// Compressed bytes of the block from which the writer runs.
constexpr size_t write_behind_block_size = 4 << 20;
constexpr size_t write_behind_slot_size = 1 << 20;
constexpr size_t write_behind_stack_size = 64 * 1024;
// Four slots: the decoder runs up to three ahead of the writer, whose
// writes and history steps come in bursts.
constexpr int write_behind_slots = 4;
MORVAX_COLD_DATA unsigned char write_behind_buffers[write_behind_slots][write_behind_slot_size];

// Shared by the two threads: each int is read and written atomically.
struct WriteBehind {
  pthread_t thread;
  int file[write_behind_slots];
  size_t length[write_behind_slots];
  // A slot is full from its posting until its bytes are written.
  int full[write_behind_slots];
  // Changes at every posting and at the end: the futex word the writer
  // waits on.
  int posts;
  // The errno of the first failed write; the writes after it are skipped.
  int error;
  // Nothing more is written: the unpack finished, or the launch fails.
  int ending;
  // Set by the writer before it checks ending and makes a call on a
  // descriptor, cleared after the call: while it is clear, the writer
  // makes no such call once ending is set.
  int writing;
  // The writer adds 1 whenever a slot is free again.
  int slot_freed;
  bool started;
  bool tried;
  // The decoder's history, which the writer makes present between its
  // writes (see write_behind_main); the writer's alone once it runs.
  unsigned char* history;
  size_t history_size;
  size_t history_present;
  // Bytes the writer has taken from the slots.
  uint64_t taken;
};
WriteBehind write_behind = {{}, {-1, -1, -1, -1}, {}, {}, 0, 0, 0, 0, -1, false, false, nullptr, 0, 0, 0};
// The history is made present a step at a time, at most this far ahead of
// the bytes the writer has taken, which the decoder has passed: a frame
// that ends sooner has no more of its history touched than that.
constexpr size_t history_step = 2 << 20;
constexpr size_t history_lead = 8 << 20;

int load(const int* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void store(int* word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

// --- Runs on the writer thread ---

// Starts a call on a descriptor, unless the launch is ending.
bool begin_writing() {
  store(&write_behind.writing, 1);
  if (load(&write_behind.ending) == 0) return true;
  store(&write_behind.writing, 0);
  return false;
}

void* write_behind_main(void*) {
  // Otherwise the decoder's first touch of the slots' pages costs a fault
  // each.
  prefault_pages(write_behind_buffers, sizeof write_behind_buffers);
  for (int slot = 0;; slot = (slot + 1) % write_behind_slots) {
    for (;;) {
      const int seen = load(&write_behind.posts);
      if (load(&write_behind.ending) != 0) return nullptr;
      if (load(&write_behind.full[slot]) != 0) break;
      // Between writes, the decoder's history is made present ahead of
      // the decoder: the first touch of its pages (a zeroed huge page each,
      // and on a virtual machine the host's own fault) is otherwise the
      // decoder's largest cost after decoding. It only makes pages present,
      // whatever the decoder has written in them meanwhile (or, should the
      // decoder have given that block back, whatever is mapped there).
      const size_t present = write_behind.history_present;
      if (present < write_behind.history_size && present < write_behind.taken + history_lead) {
        const size_t left = write_behind.history_size - present;
        const size_t step = left < history_step ? left : history_step;
        prefault_pages(write_behind.history + present, step);
        write_behind.history_present = present + step;
        continue;
      }
      wait_on_word(&write_behind.posts, seen);
    }
    const int file = write_behind.file[slot];
    const unsigned char* bytes = write_behind_buffers[slot];
    size_t count = write_behind.length[slot];
    write_behind.taken += count;
    int error = load(&write_behind.error);
    while (error == 0 && count > 0) {
      if (!begin_writing()) return nullptr;
      ssize_t written = write(file, bytes, count);
      const int write_error = errno;
      store(&write_behind.writing, 0);
      if (written < 0 && write_error == EINTR) continue;
      if (written <= 0) {
        error = written == 0 ? EIO : write_error;
        store(&write_behind.error, error);
        break;
      }
      bytes += written;
      count -= static_cast<size_t>(written);
    }
    store(&write_behind.full[slot], 0);
    if (!begin_writing()) return nullptr;
    const uint64_t one = 1;
    (void)!write(write_behind.slot_freed, &one, sizeof one);
    store(&write_behind.writing, 0);
  }
}

// --- Runs on the main thread ---

void wake_writer() {
  __atomic_add_fetch(&write_behind.posts, 1, __ATOMIC_SEQ_CST);
  wake_word(&write_behind.posts, 1);
}

// The launch fails: the writer writes nothing more, and is joined unless
// it is in a write call, which may not return (a file system that holds
// it; the exit ends it then). That call's bytes go to the file it was
// writing, whose name the removal takes; between its check and its call
// the writer may still use the number of a descriptor the failure exit
// closes, which then fails (EBADF) or is a directory of the removal
// (EISDIR): the failure exit opens nothing else.
void retire_write_behind() {
  if (!write_behind.started) return;
  store(&write_behind.ending, 1);
  wake_writer();
  if (load(&write_behind.writing) != 0) return;
  pthread_join(write_behind.thread, nullptr);
  write_behind.started = false;
}

// Whether the writer takes a file of size bytes, started for the first
// that it takes: where it pays, a block of one large frame (a block of
// frames has its own threads), a file of more than one slot.
bool write_behind_wanted(uint64_t size) {
  // A file of one slot or less is written as it is decoded, also once the
  // writer runs: handed over, its one write would have the decoder wait
  // for it at the file's end, a sleep and a wake-up for each small file.
  if (size <= write_behind_slot_size) return false;
  if (write_behind.started) return true;
  if (write_behind.tried || unpack_checks_only || payload_input.size < write_behind_block_size) return false;
  write_behind.tried = true;
  decoder_history(&write_behind.history, &write_behind.history_size);
  write_behind.history_present = 0;
  write_behind.taken = 0;
  write_behind.slot_freed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (write_behind.slot_freed < 0) return false;
  write_behind.started = start_worker_thread(&write_behind.thread, write_behind_stack_size, write_behind_main, nullptr);
  if (!write_behind.started) {
    close(write_behind.slot_freed);
    write_behind.slot_freed = -1;
    return false;
  }
  before_failure_removal = retire_write_behind;
  return true;
}

// Waits until the slot is free (or, with all, until every posted write is
// done); a signal ends the launch meanwhile, and a failed write ends it
// naming the file being unpacked.
bool writer_holds(int slot, bool all) {
  for (int i = 0; i < write_behind_slots; i++) {
    if ((all || i == slot) && load(&write_behind.full[i]) != 0) return true;
  }
  return false;
}

void wait_for_writer(int slot, bool all) {
  while (writer_holds(slot, all)) {
    // A signal that came before the wait is seen here; one that comes
    // during it ends it.
    SignalSet mask;
    block_handled_signals(&mask);
    if (interrupting_signal == 0 && writer_holds(slot, all)) {
      pollfd freed = {write_behind.slot_freed, POLLIN, 0};
      (void)syscall(SYS_ppoll, &freed, 1, nullptr, &mask, sizeof mask);
    }
    restore_signal_mask(&mask);
    uint64_t count;
    (void)!read(write_behind.slot_freed, &count, sizeof count);
    if (interrupting_signal != 0) fatal_interrupted();
  }
  const int error = load(&write_behind.error);
  if (error != 0) {
    errno = error;
    fatal_unpack_failure(entry_path);
  }
}

void post_to_writer(int slot, int file, size_t count) {
  write_behind.file[slot] = file;
  write_behind.length[slot] = count;
  store(&write_behind.full[slot], 1);
  wake_writer();
}

// The slot the next chunk goes to: the writer takes them in turn, 0, 1,
// 2, 3, 0, ..., across files.
int next_slot = 0;

// The writer ended, before the program starts.
void stop_write_behind() {
  if (write_behind.started) {
    store(&write_behind.ending, 1);
    wake_writer();
    pthread_join(write_behind.thread, nullptr);
    write_behind.started = false;
  }
  before_failure_removal = nullptr;
  if (write_behind.slot_freed >= 0) close(write_behind.slot_freed);
  write_behind.slot_freed = -1;
  store(&write_behind.ending, 0);
  for (int& full : write_behind.full) store(&full, 0);
  next_slot = 0;
}

// The file's size bytes decoded into the slots in turn, each written by
// the writer while the next are decoded.
void write_file_behind(int file, uint64_t remaining) {
  int& slot = next_slot;
  while (remaining > 0) {
    // A signal ended the launch: stop now, not at the entry's end.
    if (interrupting_signal != 0) fatal_interrupted();
    size_t chunk = remaining < write_behind_slot_size ? static_cast<size_t>(remaining) : write_behind_slot_size;
    wait_for_writer(slot, false);
    read_payload_bytes(write_behind_buffers[slot], chunk);
    post_to_writer(slot, file, chunk);
    slot = (slot + 1) % write_behind_slots;
    remaining -= chunk;
  }
  wait_for_writer(0, true);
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

  if (file >= 0 && write_behind_wanted(size)) {
    write_file_behind(file, remaining);
    remaining = 0;
  }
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
    const uint32_t nanoseconds = decode_u32_le(time_bytes + 8);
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
  stop_write_behind();
  close_parent_levels(&entry_levels);
  // The target directory's own descriptor stays: it holds the lock.
  target_directory_fd = -1;
}

void reset_unpacking() {
  finish_unpacking();
  write_behind.tried = false;
  store(&write_behind.error, 0);
  if (open_file_fd >= 0) close(open_file_fd);
  open_file_fd = -1;
  main_executable_path[0] = '\0';
}
