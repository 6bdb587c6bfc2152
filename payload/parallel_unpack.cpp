#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: libzstd is linked statically
#include "payload/parallel_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
#include "base/worker_thread.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/frame_entries.h"
#include "payload/unpack.h"

namespace {

using namespace frame_unpack;

// What the threads' frame buffers hold together. A thread holds its
// decoder's history, the frame's window, and what is in flight: the
// output of a piece and the unit not yet given back; never more than its
// frame (payload/format.h: payload_frame_window_log).
constexpr uint64_t frame_memory_budget = uint64_t{512} << 20;
constexpr uint64_t frame_in_flight = uint64_t{8} << 20;
// The decoder takes its input a piece at a time, so that a signal or
// another thread's failure stops it within a piece.
constexpr size_t input_piece = 1 << 20;
// Output pages behind the window go back in units of a huge page: the
// buffer starts on one, and a partial unit would split it.
constexpr size_t release_unit = 2 << 20;
constexpr size_t worker_stack_size = 256 * 1024;

// Cold: a block of one frame (every small launch) never touches them.
MORVAX_COLD_DATA Worker workers[frame_worker_capacity];
int worker_count = 0;
// This launch's frame threads each start a writer beside them.
bool writers_wanted = false;

FrameIndex index_found;
bool index_is_found = false;

// The next frame to take, under a lock that is held for a few
// instructions once per frame: a spin with yields, no futex code in the
// image.
int frame_lock = 0;
uint64_t next_frame = 0;
const unsigned char* next_record = nullptr;

// What a thread has consumed of the launcher's file: clean pages, given
// back as the reader gives them back, since they would fault in again
// from the file. Pages are taken inward, so that a page a neighbouring
// frame shares stays.
void release_input(const unsigned char* from, const unsigned char* to) {
  if (checks_only) return;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

// --- The writer beside a frame's decoder ---------------------------------
//
// Where the cores allow, each frame thread has a writer: the decoder posts
// how far it has made the frame buffer, the writer parses up to there in
// the stream's order, and so makes the directories, files and links and
// writes the contents (the bytes it writes are in the buffer, nothing is
// copied), while the decoder decodes on. The decoder gives back no page
// the writer has not passed, runs at most writer_lead bytes ahead of it
// (the memory budget's piece in flight), and before it records a failure
// of its own, or checks its frame's end, or takes the next frame, waits
// until the writer has caught up (settle): a failure earlier in the
// stream is the one reported, as on one thread, and the entry's state is
// one thread's at a time. The writer stops between pieces once a signal
// has come or any thread has failed (halted); the decoder's waits are
// futex waits, which a signal to the main thread interrupts.
constexpr size_t writer_lead = frame_in_flight / 2;
constexpr int frame_number_shift = 40;
constexpr uint64_t length_mask = (uint64_t{1} << frame_number_shift) - 1;

void wait_while(int* word, int value) {
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == value) wait_on_word(word, value);
}

void wake_all(int* word) { wake_word(word, INT_MAX); }

void bump(int* word) {
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  wake_all(word);
}

void give_times(Worker* worker);
void wait_for_times();

// Once its decoder has no frame left, a writer waits at the times gate
// like every frame thread and sets the times of a range of its own,
// through a scratch of its own (the decoder sets its range meanwhile).
void give_writer_times(Worker* worker) {
  wait_for_times();
  Worker helper{};
  helper.scratch = worker->writer_scratch;
  helper.times_from = worker->writer_times_from;
  helper.times_to = worker->writer_times_to;
  give_times(&helper);
}

void* writer_main(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  uint64_t done = 0;
  for (;;) {
    const int seen = __atomic_load_n(&worker->posts, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&worker->writer_ending, __ATOMIC_SEQ_CST) != 0) {
      give_writer_times(worker);
      return nullptr;
    }
    const uint64_t posted = __atomic_load_n(&worker->posted, __ATOMIC_SEQ_CST);
    // A new frame starts at its buffer's front.
    if ((posted >> frame_number_shift) != (done >> frame_number_shift)) done = posted & ~length_mask;
    if (posted == done || __atomic_load_n(&worker->halted, __ATOMIC_SEQ_CST) != 0) {
      wait_on_word(&worker->posts, seen);
      continue;
    }
    const size_t from = static_cast<size_t>(done & length_mask);
    size_t count = static_cast<size_t>(posted - done);
    if (count > input_piece) count = input_piece;
    const bool before_tail = worker->phase != phase_tail;
    const bool parsed = !stopping() && parse(worker, worker->buffer + from, count);
    if (before_tail && worker->phase == phase_tail) __atomic_store_n(&worker->kept_from, from, __ATOMIC_SEQ_CST);
    done += count;
    __atomic_store_n(&worker->written, done, __ATOMIC_SEQ_CST);
    if (!parsed) __atomic_store_n(&worker->halted, 1, __ATOMIC_SEQ_CST);
    bump(&worker->progress);
  }
}

// Waits until the writer has parsed all but lead bytes of what was posted,
// or has halted; returns what it has parsed of the frame.
size_t wait_for_writer(Worker* worker, size_t lead) {
  for (;;) {
    const int seen = __atomic_load_n(&worker->progress, __ATOMIC_SEQ_CST);
    const uint64_t written = __atomic_load_n(&worker->written, __ATOMIC_SEQ_CST);
    const uint64_t posted = worker->posted;
    const bool same_frame = (written >> frame_number_shift) == (posted >> frame_number_shift);
    const size_t parsed = same_frame ? static_cast<size_t>(written & length_mask) : 0;
    if (parsed + lead >= (posted & length_mask) || __atomic_load_n(&worker->halted, __ATOMIC_SEQ_CST) != 0) {
      return parsed;
    }
    wait_on_word(&worker->progress, seen);
  }
}

void settle(Worker* worker) {
  if (worker->has_writer) (void)wait_for_writer(worker, 0);
}

void post(Worker* worker, size_t length) {
  __atomic_store_n(&worker->posted, (worker->posted & ~length_mask) | length, __ATOMIC_SEQ_CST);
  bump(&worker->posts);
}

// Ends the writer's frames, between frames: nothing is posted any more.
// It goes on to the times; finish_threads joins it.
void end_writer(Worker* worker) {
  if (!worker->has_writer) return;
  __atomic_store_n(&worker->writer_ending, 1, __ATOMIC_SEQ_CST);
  bump(&worker->posts);
}

// A failure the decoder found, recorded once the writer has parsed what
// comes before it.
void fail_decoding(Worker* worker, const char* message) {
  settle(worker);
  fail(false, message, "", "", 0);
}

void unpack_frame(Worker* worker, const FrameRecord& record, const unsigned char* next) {
  const unsigned char* bytes = index_found.block + record.block_offset;
  // The digest gives the pages it read back as it goes: the decoder faults
  // them in again from the page cache a piece at a time, so that the
  // thread never holds its whole frame's input.
  if (payload_digest(bytes, record.length, !checks_only) != record.digest) return fail_damaged();
  const uint64_t size = frame_content_size(index_found, record, next);
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, bytes, record.length) != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize != size) {
    return fail_damaged();
  }
  if (!start_from(worker, record)) return fail_damaged();
  worker->frame_size = size;
  worker->frame_parsed = 0;
  worker->kept_from = size;
  // The writer, caught up with the last frame, stands at this one's front.
  __atomic_store_n(&worker->posted, ((worker->posted >> frame_number_shift) + 1) << frame_number_shift,
                   __ATOMIC_SEQ_CST);
  if (ZSTD_isError(ZSTD_DCtx_reset(worker->decoder, ZSTD_reset_session_only))) {
    return fail(false, block_undecodable_message, "", "", 0);
  }
  ZSTD_outBuffer output = {worker->buffer, static_cast<size_t>(size), 0};
  ZSTD_inBuffer input = {bytes, 0, 0};
  size_t parsed = 0;
  // The decoder reads its history in this buffer, and no further back than
  // the frame's window: what lies further behind, and has been parsed, is
  // given back. A frame whose window is the frame (one packed before
  // windows were capped, or one no larger than its window) gives back
  // nothing. The times table, after the terminator, stays for the main
  // thread: from the piece in which the terminator came on, nothing goes.
  size_t released = 0;
  size_t input_released = 0;
  for (;;) {
    if (stopping()) return;
    if (worker->has_writer) parsed = wait_for_writer(worker, writer_lead);
    input.size = record.length - input.pos < input_piece ? record.length : input.pos + input_piece;
    size_t result = ZSTD_decompressStream(worker->decoder, &output, &input);
    if (ZSTD_isError(result)) return fail_decoding(worker, block_undecodable_message);
    if (worker->has_writer) {
      post(worker, output.pos);
    } else {
      const bool before_tail = worker->phase != phase_tail;
      if (!parse(worker, worker->buffer + parsed, output.pos - parsed)) return;
      if (before_tail && worker->phase == phase_tail) worker->kept_from = parsed;
      parsed = output.pos;
    }
    if (input.pos - input_released >= input_piece) {
      release_input(bytes + input_released, bytes + input.pos);
      input_released = input.pos;
    }
    if (output.pos > header.windowSize) {
      size_t unused = output.pos - static_cast<size_t>(header.windowSize);
      if (unused > parsed) unused = parsed;
      const size_t kept_from = __atomic_load_n(&worker->kept_from, __ATOMIC_SEQ_CST);
      if (unused > kept_from) unused = kept_from;
      unused &= ~(release_unit - 1);
      if (unused > released) {
        (void)madvise(worker->buffer + released, unused - released, MADV_DONTNEED);
        released = unused;
      }
    }
    if (result == 0) break;
    if (input.pos == record.length && output.pos == output.size) return fail_decoding(worker, block_damaged_message);
    if (input.pos == record.length && input.size == record.length) {
      return fail_decoding(worker, block_undecodable_message);
    }
  }
  settle(worker);
  if (stopping()) return;
  if (input.pos != record.length || output.pos != size) return fail_damaged();
  release_input(bytes + input_released, bytes + record.length);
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
    worker->holds_tail = true;
    return;
  }
  FrameRecord following;
  (void)read_frame_record(next, &following);
  if (!ends_as(worker, following)) return fail_damaged();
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
  // Each frame thread starts its own writer, so that the main thread
  // starts only the frame threads and these start decoding sooner; a
  // writer that does not start leaves its frames' files to the decoder.
  if (writers_wanted) {
    worker->has_writer = start_worker_thread(&worker->writer, worker_stack_size, writer_main, worker);
  }
  while (!stopping() && take_frame(&record, &next)) unpack_frame(worker, record, next);
  end_writer(worker);
  if (worker->file >= 0) close(worker->file);
  worker->file = -1;
  // Its frames done, and its writer caught up with them (no stop came),
  // the thread gives its buffer's pages back itself, beside the threads
  // still decoding, rather than the main thread before the program
  // starts; the buffer that holds the times table stays until the times
  // are set.
  if (!checks_only && !worker->holds_tail && !stopping()) {
    (void)madvise(worker->buffer, worker->buffer_length, MADV_DONTNEED);
  }
}

// The threads' two phases. Every thread counts itself out of
// frames_running once it has no frame left; the main thread waits for the
// count to reach 0, gives the cut files their modes, splits the times
// table into one range per thread (each writer has one too) and opens
// times_gate, and each thread then sets the times of its range. Both
// words are futexes: a thread that waits sleeps (no spin beside the busy
// ones), and a signal that comes to the main thread while it waits
// interrupts the wait, which the loop takes up again.
int frames_running = 0;
int times_gate = 0;
void frames_finished() {
  if (__atomic_sub_fetch(&frames_running, 1, __ATOMIC_ACQ_REL) == 0) wake_all(&frames_running);
}

void give_times(Worker* worker);

void wait_for_times() { wait_while(&times_gate, 0); }

void* worker_main(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  run_frames(worker);
  frames_finished();
  wait_for_times();
  give_times(worker);
  return nullptr;
}

// The thread's mapping: its scratch, then its frame buffer, which starts
// on a release unit (the address space costs nothing).
bool prepare_worker(Worker* worker) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The frame thread's scratch and its writer's.
  size_t one_scratch = (sizeof(Scratch) + page - 1) & ~(page - 1);
  size_t scratch = 2 * one_scratch;
  size_t frame = (static_cast<size_t>(index_found.largest_frame) + page - 1) & ~(page - 1);
  size_t length = scratch + release_unit + frame;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  worker->mapping = static_cast<unsigned char*>(mapping);
  worker->mapping_length = length;
  worker->scratch = static_cast<Scratch*>(mapping);
  worker->writer_scratch = reinterpret_cast<Scratch*>(worker->mapping + one_scratch);
  uintptr_t after_scratch = reinterpret_cast<uintptr_t>(worker->mapping) + scratch;
  worker->buffer = reinterpret_cast<unsigned char*>((after_scratch + release_unit - 1) & ~(release_unit - 1));
  worker->buffer_length = frame;
  // Read at random offsets for every match, as the reader's history.
  if (index_found.largest_frame >= (8u << 20)) (void)madvise(worker->buffer, frame, MADV_HUGEPAGE);
  worker->decoder = ZSTD_createDCtx();
  if (worker->decoder == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(worker->decoder, ZSTD_d_stableOutBuffer, 1))) {
    return false;
  }
  start_parent_levels(&worker->scratch->levels, worker_parent_levels);
  start_parent_levels(&worker->writer_scratch->levels, worker_parent_levels);
  worker->file = -1;
  worker->started = false;
  worker->has_writer = false;
  worker->posted = worker->written = 0;
  worker->halted = worker->writer_ending = 0;
  worker->times_from = worker->times_to = nullptr;
  worker->holds_tail = false;
  worker->writer_times_from = worker->writer_times_to = nullptr;
  return true;
}

void release_workers() {
  for (int i = 0; i < worker_count; i++) {
    Worker* worker = &workers[i];
    if (worker->scratch != nullptr) close_parent_levels(&worker->scratch->levels);
    if (worker->writer_scratch != nullptr) close_parent_levels(&worker->writer_scratch->levels);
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

// Runs the frames on count threads, this one among them, and returns once
// every thread has finished its frames; the others then wait at the times
// gate (finish_threads).
void run_on_threads(int count, bool with_writers) {
  next_frame = 0;
  next_record = index_found.records;
  failed = 0;
  tail_start = tail_end = nullptr;
  times_gate = 0;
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
  frames_running = worker_count;
  writers_wanted = with_writers;
  for (int i = 1; i < worker_count; i++) {
    workers[i].started = start_worker_thread(&workers[i].thread, worker_stack_size, worker_main, &workers[i]);
    if (!workers[i].started) frames_finished();
  }
  run_frames(&workers[0]);
  frames_finished();
  for (int left; (left = __atomic_load_n(&frames_running, __ATOMIC_ACQUIRE)) != 0;) wait_while(&frames_running, left);
}

// The second phase on every thread (the times of each one's range, none
// after a failure or a signal), then the join.
void finish_threads() {
  __atomic_store_n(&times_gate, 1, __ATOMIC_RELEASE);
  wake_all(&times_gate);
  give_times(&workers[0]);
  for (int i = 1; i < worker_count; i++) {
    if (workers[i].started) pthread_join(workers[i].thread, nullptr);
  }
  for (int i = 0; i < worker_count; i++) {
    if (workers[i].has_writer) pthread_join(workers[i].writer, nullptr);
    workers[i].has_writer = false;
  }
}

// Once every thread has finished its frames: the cut files' modes, named
// by the records that start inside their content. False after a failure
// (recorded).
bool give_cut_files_modes() {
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
    if (parent < 0) return false;
    int file = openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
      fail_open(worker->scratch->path);
      return false;
    }
    if (fchmod(file, final_mode(worker->flags)) != 0) report_errno("fchmod", errno);
    close(file);
  }
  return true;
}

// The times table's record at *at, before end, checked as the sequential
// unpacker checks it and passed over; false after a failure (recorded:
// the record cut short, its name too long, its time none).
bool pass_time_record(const unsigned char** at, const unsigned char* end) {
  const unsigned char* record = *at;
  const unsigned char* nul = static_cast<const unsigned char*>(memchr(record, 0, static_cast<size_t>(end - record)));
  size_t name_length = nul == nullptr ? static_cast<size_t>(end - record) : static_cast<size_t>(nul - record);
  if (name_length >= entry_name_capacity) {
    fail(false, "Error, entry name of 1024 bytes or more.", "", "", 0);
    return false;
  }
  if (nul == nullptr || static_cast<size_t>(end - nul - 1) < times_record_time_size) {
    fail(false, block_undecodable_message, "", "", 0);
    return false;
  }
  const unsigned char* time = nul + 1;
  const UnpackRefusal refusal = refusal_for_time(decode_u32_le(time + 8));
  if (refusal.kind != refusal_none) {
    fail_refusal(refusal, reinterpret_cast<const char*>(record), reinterpret_cast<const char*>(record));
    return false;
  }
  *at = time + times_record_time_size;
  return true;
}

// The times table's records, cut into ranges of about equal counts, one
// range after another.
struct TimesCut {
  const unsigned char* at;
  const unsigned char* end;
  uint64_t count;
  uint64_t taken;
  int ranges;
  int range;
};

void take_times_range(TimesCut* cut, const unsigned char** from, const unsigned char** to) {
  cut->range++;
  const uint64_t until = cut->count * static_cast<uint64_t>(cut->range) / static_cast<uint64_t>(cut->ranges);
  *from = cut->at;
  for (; cut->taken < until; cut->taken++) (void)pass_time_record(&cut->at, cut->end);
  *to = cut->at;
}

// The times table checked whole, then cut into one range of records per
// thread, each thread's in its times_from and times_to. False after a
// failure (recorded).
bool split_times_table() {
  const unsigned char* at = tail_start;
  if (at == nullptr || static_cast<size_t>(tail_end - at) < sizeof times_table_marker + 8 ||
      memcmp(at, times_table_marker, sizeof times_table_marker) != 0) {
    return true;
  }
  at += sizeof times_table_marker;
  uint64_t length = decode_u64_le(at);
  at += 8;
  if (length > static_cast<uint64_t>(tail_end - at)) {
    fail(false, block_undecodable_message, "", "", 0);
    return false;
  }
  const unsigned char* end = at + length;
  uint64_t count = 0;
  for (const unsigned char* record = at; record != end; count++) {
    if (!pass_time_record(&record, end)) return false;
  }
  // Every frame thread and every writer has a range.
  int threads = 0;
  for (int i = 0; i < worker_count; i++) threads += (i == 0 || workers[i].started) + workers[i].has_writer;
  TimesCut cut = {at, end, count, 0, threads, 0};
  for (int i = 0; i < worker_count; i++) {
    if (i == 0 || workers[i].started) take_times_range(&cut, &workers[i].times_from, &workers[i].times_to);
    if (workers[i].has_writer) take_times_range(&cut, &workers[i].writer_times_from, &workers[i].writer_times_to);
  }
  return true;
}

// A thread's range of the times table: each named file gets its
// modification time (its access time stays the unpacking's). The records
// name what the frames made; nothing is made here.
void give_times(Worker* worker) {
  char* name = reinterpret_cast<char*>(worker->scratch->head);
  for (const unsigned char* at = worker->times_from; at != worker->times_to && !stopping();) {
    // Checked whole before: a name of at most 1023 bytes, its NUL, a time.
    worker->name_length = strlen(reinterpret_cast<const char*>(at));
    memcpy(name, at, worker->name_length + 1);
    const unsigned char* time = at + worker->name_length + 1;
    at = time + times_record_time_size;
    const int64_t seconds = static_cast<int64_t>(decode_u64_le(time));
    const uint32_t nanoseconds = decode_u32_le(time + 8);
    worker->entry = 0;
    if (!take_name(worker)) return;
    const char* leaf;
    int parent = open_parent(worker, name, false, &leaf);
    if (parent < 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    if (utimensat(parent, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) return fail_open(worker->scratch->path);
  }
}

// What one thread holds of its frame buffer at most: the largest window
// of the frames and what is in flight, or the largest frame.
uint64_t thread_holding() {
  uint64_t window = 0;
  const unsigned char* at = index_found.records;
  for (uint64_t i = 0; i < index_found.frame_count; i++) {
    FrameRecord record;
    at = read_frame_record(at, &record);
    ZSTD_frameHeader header;
    // A frame that does not tell is refused by its thread.
    if (ZSTD_getFrameHeader(&header, index_found.block + record.block_offset, record.length) != 0) continue;
    if (header.windowSize > window) window = header.windowSize;
  }
  uint64_t held = window + frame_in_flight;
  return held < index_found.largest_frame ? held : index_found.largest_frame;
}

}  // namespace

bool payload_has_frame_index(const unsigned char* block, uint64_t size) {
  FrameIndexOutcome outcome = find_frame_index(block, size, &index_found);
  if (outcome == frame_index_damaged) fatal_message(block_damaged_message);
  index_is_found = outcome == frame_index_found;
  return index_is_found;
}

bool unpack_frames_in_parallel() {
  if (!index_is_found) return false;
  checks_only = false;
  frames_target_fd = create_target_directory_for_unpacking();
  const int cores = usable_cores();
  uint64_t count = static_cast<uint64_t>(cores);
  if (count > index_found.frame_count) count = index_found.frame_count;
  const uint64_t held = thread_holding();
  uint64_t affordable = held == 0 ? count : frame_memory_budget / held;
  if (count > affordable) count = affordable;
  if (count > static_cast<uint64_t>(frame_worker_capacity)) count = frame_worker_capacity;
  if (count == 0) count = 1;
  // A tree large enough for threads to unpack is removed on threads too,
  // after a failure as after the program.
  if (count > 1) expect_large_target_directory();
  // Every thread can open what another made; the umask's own bits are put
  // back in the modes once they have joined.
  launch_umask = umask(0);
  umask(launch_umask & 077);
  // A writer beside each frame thread only where every one has a core of
  // its own.
  run_on_threads(static_cast<int>(count), count * 2 <= static_cast<uint64_t>(cores));
  umask(launch_umask);
  // Every frame is written: the times may go on every thread, in any
  // order, once the cut files have their modes (no file is written and no
  // directory made after them).
  if (!stopping() && give_cut_files_modes()) (void)split_times_table();
  finish_threads();
  if (failed != 0 || interrupting_signal != 0) report_failure();
  release_workers();
  return true;
}

void check_frames(const FrameIndex& index) {
  index_found = index;
  index_is_found = true;
  checks_only = true;
  run_on_threads(1, false);
  finish_threads();
  if (failed != 0) report_failure();
  release_workers();
}
