#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: libzstd is linked statically
#include "payload/parallel_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/unpack.h"

namespace {

// The frame buffers of all threads together: each holds the largest
// frame's content, which is also its decoder's history.
constexpr uint64_t frame_memory_budget = uint64_t{512} << 20;
// The decoder takes its input a piece at a time, so that a signal or
// another thread's failure stops it within a piece.
constexpr size_t input_piece = 1 << 20;
constexpr size_t worker_stack_size = 256 * 1024;

enum Phase { phase_name, phase_flags, phase_size, phase_target, phase_content, phase_tail };

// A thread's buffers, at the front of its mapping.
struct Scratch {
  // The entry's bytes from its name on: name NUL flags, size or target NUL.
  unsigned char head[frame_prefix_capacity + 16];
  char path[path_buffer_capacity];
  char parent_name[entry_name_capacity];
  char key[entry_name_capacity];
};

struct Worker {
  pthread_t thread;
  bool started;
  ZSTD_DCtx* decoder;
  unsigned char* mapping;
  size_t mapping_length;
  Scratch* scratch;
  unsigned char* buffer;
  // The parent directory of the last entry, kept open.
  int parent_fd;
  // The entry in progress.
  Phase phase;
  size_t head_length;
  size_t name_length;
  unsigned char flags;
  uint64_t size;
  uint64_t content_done;
  uint64_t entry;
  int file;
  bool file_whole;
  // Replaying a record's prefix: nothing is made.
  bool replay;
  // The frame being decoded: its content size and how far it is parsed.
  uint64_t frame_size;
  uint64_t frame_parsed;
};

// Cold: a block of one frame (every small launch) never touches them.
MORVAX_COLD_DATA Worker workers[frame_worker_capacity];
int worker_count = 0;

FrameIndex index_found;
bool index_is_found = false;
bool checks_only = false;
int frames_target_fd = -1;
mode_t launch_umask = 022;

// The next frame to take, under a lock that is held for a few
// instructions once per frame: a spin with yields, no futex code in the
// image.
int frame_lock = 0;
uint64_t next_frame = 0;
const unsigned char* next_record = nullptr;

// The times table: in the last frame's buffer, after the terminator.
const unsigned char* tail_start = nullptr;
const unsigned char* tail_end = nullptr;

// The first failure: what the main thread reports once all have joined.
int failed = 0;
bool failure_to_stderr = false;
const char* failure_before = "";
const char* failure_after = "";
int failure_errno = 0;
// In its own mapping: a path of up to path_buffer_capacity bytes.
char* failure_name = nullptr;

bool stopping() {
  return __atomic_load_n(&failed, __ATOMIC_RELAXED) != 0 ||
         __atomic_load_n(&interrupting_signal, __ATOMIC_RELAXED) != 0;
}

void fail(bool to_stderr, const char* before, const char* name, const char* after, int error_number) {
  int expected = 0;
  if (!__atomic_compare_exchange_n(&failed, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
  failure_to_stderr = to_stderr;
  failure_before = before;
  failure_after = after;
  failure_errno = error_number;
  size_t length = strnlen(name, path_buffer_capacity - 1);
  memcpy(failure_name, name, length);
  failure_name[length] = '\0';
}

void fail_damaged() { fail(false, "Error, the attached data is damaged.", "", "", 0); }
void fail_open(const char* path) { fail(true, "Error, failed to open '", path, "' for writing.", errno); }
void fail_write(const char* path) {
  fail(true, "Error, couldn't unpack file to target path '", path, "'.", errno != 0 ? errno : EIO);
}

// The mode the sequential unpacker leaves a file with: 0666 less the
// umask, and for an executable owner execute always, others execute when
// group read is set.
mode_t final_mode(unsigned char flags) {
  mode_t mode = 0666 & ~launch_umask;
  if (flags & entry_flag_executable) {
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXOTH;
  }
  return mode;
}

// Files are created with the owner's read and write whatever the umask, so
// that every thread can open a file another created; where that is not
// the final mode, the final one follows.
bool needs_final_mode(unsigned char flags) { return (flags & entry_flag_executable) || (launch_umask & 0600); }

// The descriptor of the directory that holds name, each component entered
// with O_NOFOLLOW and made first where make; -1 after a failure.
int open_parent(Worker* worker, const char* name, bool make, const char** leaf) {
  Scratch* scratch = worker->scratch;
  const char* last_slash = strrchr(name, '/');
  if (last_slash == nullptr) {
    *leaf = name;
    return frames_target_fd;
  }
  *leaf = last_slash + 1;
  size_t parent_length = static_cast<size_t>(last_slash - name);
  if (worker->parent_fd >= 0 && strncmp(scratch->parent_name, name, parent_length) == 0 &&
      scratch->parent_name[parent_length] == '\0') {
    return worker->parent_fd;
  }
  if (worker->parent_fd >= 0) close(worker->parent_fd);
  worker->parent_fd = -1;
  memcpy(scratch->key, name, parent_length);
  scratch->key[parent_length] = '\0';
  int directory = frames_target_fd;
  char* component = scratch->key;
  for (;;) {
    char* end = strchrnul(component, '/');
    bool last = *end == '\0';
    *end = '\0';
    if (make) (void)mkdirat(directory, component, 0700);
    int below = openat(directory, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0) {
      int error_number = errno;
      struct stat status;
      bool through_link = fstatat(directory, component, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
      if (directory != frames_target_fd) close(directory);
      errno = error_number;
      if (through_link) {
        fail(false, "Error, entry '", name, "' passes through a symbolic link.", 0);
      } else {
        fail_open(scratch->path);
      }
      return -1;
    }
    if (directory != frames_target_fd) close(directory);
    directory = below;
    if (last) break;
    component = end + 1;
  }
  memcpy(scratch->parent_name, name, parent_length);
  scratch->parent_name[parent_length] = '\0';
  worker->parent_fd = directory;
  return directory;
}

const char* entry_name_of(Worker* worker) { return reinterpret_cast<const char*>(worker->scratch->head); }

// The name is whole: it must stay inside the target directory.
bool take_name(Worker* worker) {
  const char* name = entry_name_of(worker);
  if (!name_stays_inside(name)) {
    fail(false, "Error, entry name '", name, "' is not a path inside the target directory.", 0);
    return false;
  }
  size_t directory_length = strlen(target_directory);
  if (directory_length + 1 + worker->name_length > path_buffer_capacity - 1) {
    fail(false, "Error, path of entry '", name, "' is longer than 4095 characters.", 0);
    return false;
  }
  char* path = worker->scratch->path;
  memcpy(path, target_directory, directory_length);
  path[directory_length] = '/';
  memcpy(path + directory_length + 1, name, worker->name_length + 1);
  // Only the thread that reads the first entry's name whole sets it.
  if (worker->entry == 1 && !worker->replay) memcpy(main_executable_path, path, strlen(path) + 1);
  return true;
}

void next_entry(Worker* worker) {
  worker->phase = phase_name;
  worker->head_length = 0;
  worker->content_done = 0;
  worker->entry++;
}

bool open_file(Worker* worker) {
  if (checks_only) return true;
  const char* leaf;
  int parent = open_parent(worker, entry_name_of(worker), true, &leaf);
  if (parent < 0) return false;
  int truncate = worker->file_whole ? O_TRUNC : 0;
  int file = openat(parent, leaf, O_WRONLY | O_CREAT | truncate | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0 && errno == ELOOP) {
    // A symbolic link stands there: replace it, never write through it.
    (void)unlinkat(parent, leaf, 0);
    file = openat(parent, leaf, O_WRONLY | O_CREAT | truncate | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (file < 0) {
    fail_open(worker->scratch->path);
    return false;
  }
  worker->file = file;
  return true;
}

// A whole file gets its mode here; a cut one after the threads joined.
bool close_file(Worker* worker) {
  if (worker->file < 0) return true;
  int file = worker->file;
  worker->file = -1;
  if (worker->file_whole && needs_final_mode(worker->flags) && fchmod(file, final_mode(worker->flags)) != 0) {
    report_errno("fchmod", errno);
  }
  if (close(file) != 0) {
    fail_write(worker->scratch->path);
    return false;
  }
  return true;
}

bool make_link(Worker* worker) {
  if (checks_only) return true;
  const char* leaf;
  int parent = open_parent(worker, entry_name_of(worker), true, &leaf);
  if (parent < 0) return false;
  const char* target = entry_name_of(worker) + worker->name_length + 2;
  (void)unlinkat(parent, leaf, 0);
  if (symlinkat(target, parent, leaf) != 0) {
    fail_open(worker->scratch->path);
    return false;
  }
  return true;
}

// The head is whole (size read): an empty file is made at once.
bool head_done(Worker* worker) {
  worker->phase = phase_content;
  if (worker->size != 0 || worker->replay) return true;
  worker->file_whole = true;
  if (!open_file(worker) || !close_file(worker)) return false;
  next_entry(worker);
  return true;
}

// Feeds count bytes of the stream; false after a failure.
bool parse(Worker* worker, const unsigned char* bytes, size_t count) {
  unsigned char* head = worker->scratch->head;
  while (count > 0) {
    switch (worker->phase) {
      case phase_name:
      case phase_target: {
        unsigned char byte = *bytes++;
        count--;
        size_t start = worker->phase == phase_name ? 0 : worker->name_length + 2;
        if (worker->head_length - start == entry_name_capacity - 1 && byte != '\0') {
          if (worker->phase == phase_name) {
            fail(false, "Error, entry name of 1024 bytes or more.", "", "", 0);
          } else {
            fail(false, "Error, link target of '", worker->scratch->path, "' has 1024 bytes or more.", 0);
          }
          return false;
        }
        head[worker->head_length++] = byte;
        if (byte != '\0') break;
        if (worker->phase == phase_target) {
          if (!worker->replay && !make_link(worker)) return false;
          next_entry(worker);
          break;
        }
        if (worker->head_length == 1) {
          worker->phase = phase_tail;
          if (!worker->replay) tail_start = bytes;
          break;
        }
        worker->name_length = worker->head_length - 1;
        if (!take_name(worker)) return false;
        worker->phase = phase_flags;
        break;
      }
      case phase_flags:
        worker->flags = *bytes++;
        count--;
        head[worker->head_length++] = worker->flags;
        worker->phase = worker->flags & entry_flag_symlink ? phase_target : phase_size;
        break;
      case phase_size:
        head[worker->head_length++] = *bytes++;
        count--;
        if (worker->head_length == worker->name_length + 10) {
          worker->size = decode_u64_le(head + worker->name_length + 2);
          if (!head_done(worker)) return false;
        }
        break;
      case phase_content: {
        uint64_t left = worker->size - worker->content_done;
        size_t take = left < count ? static_cast<size_t>(left) : count;
        if (worker->file < 0 && !worker->replay) {
          // Whole when this frame holds all of the content.
          uint64_t in_frame = worker->frame_size - worker->frame_parsed;
          worker->file_whole = worker->content_done == 0 && worker->size <= in_frame;
          if (!open_file(worker)) return false;
        }
        if (!checks_only && !worker->replay) {
          for (size_t written = 0; written < take;) {
            ssize_t got = pwrite(worker->file, bytes + written, take - written,
                                 static_cast<off_t>(worker->content_done + written));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
              if (got == 0) errno = EIO;
              fail_write(worker->scratch->path);
              return false;
            }
            written += static_cast<size_t>(got);
          }
        }
        bytes += take;
        count -= take;
        worker->content_done += take;
        worker->frame_parsed += take;
        if (worker->content_done == worker->size) {
          if (!close_file(worker)) return false;
          next_entry(worker);
        }
        continue;
      }
      case phase_tail:
        worker->frame_parsed += count;
        return true;
    }
    worker->frame_parsed++;
  }
  return true;
}

// The state the record gives: its entry, its prefix replayed, its content
// offset. False when they do not fit together.
bool start_from(Worker* worker, const FrameRecord& record) {
  worker->phase = phase_name;
  worker->head_length = 0;
  worker->content_done = 0;
  worker->entry = record.entry;
  worker->file = -1;
  worker->replay = true;
  bool fits = parse(worker, record.prefix, record.prefix_length);
  worker->replay = false;
  if (!fits) return false;
  if (worker->phase == phase_tail || worker->head_length != record.prefix_length || worker->entry != record.entry) {
    return false;
  }
  if (worker->phase != phase_content) return record.content_offset == 0;
  if (record.content_offset >= worker->size && worker->size != 0) return false;
  if (worker->size == 0 && record.content_offset != 0) return false;
  worker->content_done = record.content_offset;
  // An empty file's head ends where its frame did: it is made there.
  if (worker->size == 0) next_entry(worker);
  return true;
}

// Where a frame ends, the next one's record must start.
bool ends_as(Worker* worker, const FrameRecord& next) {
  if (worker->phase == phase_tail) return false;
  if (worker->entry != next.entry || worker->head_length != next.prefix_length ||
      memcmp(worker->scratch->head, next.prefix, next.prefix_length) != 0) {
    return false;
  }
  uint64_t done = worker->phase == phase_content ? worker->content_done : 0;
  return done == next.content_offset;
}

void unpack_frame(Worker* worker, const FrameRecord& record, const unsigned char* next) {
  const unsigned char* bytes = index_found.block + record.block_offset;
  if (payload_digest(bytes, record.length, false) != record.digest) return fail_damaged();
  const uint64_t size = frame_content_size(index_found, record, next);
  if (ZSTD_getFrameContentSize(bytes, record.length) != size) return fail_damaged();
  if (!start_from(worker, record)) return fail_damaged();
  worker->frame_size = size;
  worker->frame_parsed = 0;
  if (ZSTD_isError(ZSTD_DCtx_reset(worker->decoder, ZSTD_reset_session_only))) {
    return fail(false, "Error, couldn't decode attached data.", "", "", 0);
  }
  ZSTD_outBuffer output = {worker->buffer, static_cast<size_t>(size), 0};
  ZSTD_inBuffer input = {bytes, 0, 0};
  size_t parsed = 0;
  for (;;) {
    if (stopping()) return;
    input.size = record.length - input.pos < input_piece ? record.length : input.pos + input_piece;
    size_t result = ZSTD_decompressStream(worker->decoder, &output, &input);
    if (ZSTD_isError(result)) return fail(false, "Error, couldn't decode attached data.", "", "", 0);
    if (!parse(worker, worker->buffer + parsed, output.pos - parsed)) return;
    parsed = output.pos;
    if (result == 0) break;
    if (input.pos == record.length && output.pos == output.size) return fail_damaged();
    if (input.pos == record.length && input.size == record.length) {
      return fail(false, "Error, couldn't decode attached data.", "", "", 0);
    }
  }
  if (input.pos != record.length || output.pos != size) return fail_damaged();
  if (worker->file >= 0) {
    // A file cut by the frame's end: the next frame's thread goes on.
    if (close(worker->file) != 0) {
      worker->file = -1;
      return fail_write(worker->scratch->path);
    }
    worker->file = -1;
  }
  if (next == index_found.records_end) {
    if (worker->phase != phase_tail) return fail_damaged();
    if (!checks_only) tail_end = worker->buffer + size;
    return;
  }
  FrameRecord following;
  (void)read_frame_record(next, &following);
  if (!ends_as(worker, following)) return fail_damaged();
  if (!checks_only) {
    // Clean pages of the launcher's file: given back, as the reader does.
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(bytes + record.length) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

bool take_frame(FrameRecord* record, const unsigned char** next) {
  while (__atomic_exchange_n(&frame_lock, 1, __ATOMIC_ACQUIRE) != 0) sched_yield();
  bool taken = next_frame < index_found.frame_count;
  if (taken) {
    *next = read_frame_record(next_record, record);
    next_record = *next;
    next_frame++;
  }
  __atomic_store_n(&frame_lock, 0, __ATOMIC_RELEASE);
  return taken;
}

void run_frames(Worker* worker) {
  FrameRecord record;
  const unsigned char* next;
  while (!stopping() && take_frame(&record, &next)) unpack_frame(worker, record, next);
  if (worker->file >= 0) close(worker->file);
  worker->file = -1;
}

void* worker_main(void* argument) {
  const SignalSet all = ~SignalSet{0};
  restore_signal_mask(&all);
  run_frames(static_cast<Worker*>(argument));
  return nullptr;
}

// The thread's mapping: its scratch, then its frame buffer.
bool prepare_worker(Worker* worker) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t scratch = (sizeof(Scratch) + page - 1) & ~(page - 1);
  size_t length = scratch + ((static_cast<size_t>(index_found.largest_frame) + page - 1) & ~(page - 1));
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  worker->mapping = static_cast<unsigned char*>(mapping);
  worker->mapping_length = length;
  worker->scratch = static_cast<Scratch*>(mapping);
  worker->buffer = worker->mapping + scratch;
  // Read at random offsets for every match, as the reader's history.
  if (index_found.largest_frame >= (8u << 20)) (void)madvise(worker->buffer, length - scratch, MADV_HUGEPAGE);
  worker->decoder = ZSTD_createDCtx();
  if (worker->decoder == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(worker->decoder, ZSTD_d_stableOutBuffer, 1))) {
    return false;
  }
  worker->parent_fd = -1;
  worker->file = -1;
  worker->started = false;
  return true;
}

void release_workers() {
  for (int i = 0; i < worker_count; i++) {
    Worker* worker = &workers[i];
    if (worker->parent_fd >= 0) close(worker->parent_fd);
    if (worker->decoder != nullptr) (void)ZSTD_freeDCtx(worker->decoder);
    if (worker->mapping != nullptr) (void)munmap(worker->mapping, worker->mapping_length);
    *worker = Worker{};
  }
  worker_count = 0;
}

int usable_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  int count = CPU_COUNT(&cores);
  return count > 0 ? count : 1;
}

[[noreturn]] void report_failure() {
  if (interrupting_signal != 0) fatal_interrupted();
  if (failure_to_stderr) fatal_error_naming(failure_before, failure_name, failure_after, failure_errno);
  fatal_message_naming(failure_before, failure_name, failure_after);
}

// Runs the frames on count threads, this one among them.
void run_on_threads(int count) {
  next_frame = 0;
  next_record = index_found.records;
  failed = 0;
  tail_start = tail_end = nullptr;
  void* name_mapping = mmap(nullptr, path_buffer_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (name_mapping == MAP_FAILED) fatal_message("Error, couldn't allocate memory.");
  failure_name = static_cast<char*>(name_mapping);
  for (worker_count = 0; worker_count < count; worker_count++) {
    if (!prepare_worker(&workers[worker_count])) {
      if (worker_count == 0) {
        release_workers();
        fatal_message("Error, couldn't allocate memory.");
      }
      break;
    }
  }
  // The threads start with every signal blocked, before they run a step.
  SignalSet mask;
  block_handled_signals(&mask);
  const SignalSet all = ~SignalSet{0};
  restore_signal_mask(&all);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, worker_stack_size);
  for (int i = 1; i < worker_count; i++) {
    workers[i].started = pthread_create(&workers[i].thread, &attributes, worker_main, &workers[i]) == 0;
  }
  pthread_attr_destroy(&attributes);
  restore_signal_mask(&mask);
  run_frames(&workers[0]);
  for (int i = 1; i < worker_count; i++) {
    if (workers[i].started) pthread_join(workers[i].thread, nullptr);
  }
}

// Once the threads have joined: the cut files' modes, named by the
// records that start inside their content.
void give_cut_files_modes() {
  Worker* worker = &workers[0];
  const unsigned char* at = index_found.records;
  uint64_t last_entry = 0;
  for (uint64_t i = 0; i < index_found.frame_count; i++) {
    FrameRecord record;
    at = read_frame_record(at, &record);
    if (record.content_offset == 0 || record.entry == last_entry) continue;
    last_entry = record.entry;
    (void)start_from(worker, record);
    if (!needs_final_mode(worker->flags)) continue;
    const char* leaf;
    int parent = open_parent(worker, entry_name_of(worker), false, &leaf);
    if (parent < 0) report_failure();
    int file = openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
      fail_open(worker->scratch->path);
      report_failure();
    }
    if (fchmod(file, final_mode(worker->flags)) != 0) report_errno("fchmod", errno);
    close(file);
  }
}

// The times table, as the sequential unpacker reads it after the
// terminator: each named file gets its modification time.
void give_times() {
  Worker* worker = &workers[0];
  const unsigned char* at = tail_start;
  if (at == nullptr || static_cast<size_t>(tail_end - at) < sizeof times_table_marker + 8 ||
      memcmp(at, times_table_marker, sizeof times_table_marker) != 0) {
    return;
  }
  at += sizeof times_table_marker;
  uint64_t length = decode_u64_le(at);
  at += 8;
  const unsigned char* end = at + length;
  if (length > static_cast<uint64_t>(tail_end - at)) fatal_message("Error, couldn't decode attached data.");
  char* name = reinterpret_cast<char*>(worker->scratch->head);
  while (at < end) {
    const unsigned char* nul = static_cast<const unsigned char*>(memchr(at, 0, static_cast<size_t>(end - at)));
    size_t name_length = nul == nullptr ? static_cast<size_t>(end - at) : static_cast<size_t>(nul - at);
    if (name_length >= entry_name_capacity) fatal_message("Error, entry name of 1024 bytes or more.");
    if (nul == nullptr || static_cast<size_t>(end - nul - 1) < times_record_time_size) {
      fatal_message("Error, couldn't decode attached data.");
    }
    memcpy(name, at, name_length + 1);
    const unsigned char* time = nul + 1;
    at = time + times_record_time_size;
    const int64_t seconds = static_cast<int64_t>(decode_u64_le(time));
    const uint32_t nanoseconds = static_cast<uint32_t>(time[8]) | static_cast<uint32_t>(time[9]) << 8 |
                                 static_cast<uint32_t>(time[10]) << 16 | static_cast<uint32_t>(time[11]) << 24;
    if (nanoseconds > 999999999) fatal_message_naming("Error, the time of '", name, "' is not a time.");
    worker->name_length = name_length;
    worker->entry = 0;
    if (!take_name(worker)) report_failure();
    const char* leaf;
    int parent = open_parent(worker, name, true, &leaf);
    if (parent < 0) report_failure();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    if (utimensat(parent, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) fatal_open_for_writing(worker->scratch->path);
  }
}

}  // namespace

bool payload_has_frame_index(const unsigned char* block, uint64_t size) {
  FrameIndexOutcome outcome = find_frame_index(block, size, &index_found);
  if (outcome == frame_index_damaged) fatal_message("Error, the attached data is damaged.");
  index_is_found = outcome == frame_index_found;
  return index_is_found;
}

bool unpack_frames_in_parallel() {
  if (!index_is_found) return false;
  checks_only = false;
  frames_target_fd = create_target_directory_for_unpacking();
  uint64_t count = static_cast<uint64_t>(usable_cores());
  if (count > index_found.frame_count) count = index_found.frame_count;
  uint64_t affordable = index_found.largest_frame == 0 ? count : frame_memory_budget / index_found.largest_frame;
  if (count > affordable) count = affordable;
  if (count > static_cast<uint64_t>(frame_worker_capacity)) count = frame_worker_capacity;
  if (count == 0) count = 1;
  // Every thread can open what another made; the umask's own bits are put
  // back in the modes once they have joined.
  launch_umask = umask(0);
  umask(launch_umask & 077);
  run_on_threads(static_cast<int>(count));
  umask(launch_umask);
  if (failed != 0 || interrupting_signal != 0) report_failure();
  give_cut_files_modes();
  give_times();
  release_workers();
  return true;
}

void check_frames(const FrameIndex& index) {
  index_found = index;
  index_is_found = true;
  checks_only = true;
  run_on_threads(1);
  if (failed != 0) report_failure();
  release_workers();
}
