// One frame worker's walk of the entry stream, for the parallel unpack
// (payload/parallel_unpack.h): the state of the entry in progress, its
// bytes parsed as a frame's decoder gives them (or as a record's prefix
// replays them, making nothing), the directories, files and links they
// make below the target directory, and the first failure of any thread,
// recorded for the main thread to report. Every name goes through the
// unpacker's rules (payload/unpack_rules.h); everything is made relative
// to the target directory's descriptor and never through a symbolic link.
// Safe on several threads at once: each worker has its own state, used by
// one thread at a time (its decoder's, or its writer's while it parses),
// and the shared failure is taken once.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <zstd.h>

#include "base/target_directory.h"
#include "payload/format.h"
#include "payload/frames.h"
#include "payload/parent_levels.h"
#include "payload/unpack_rules.h"

namespace frame_unpack {

enum Phase { phase_name, phase_flags, phase_size, phase_target, phase_content, phase_tail };

// A thread's buffers, at the front of its mapping.
struct Scratch {
  // The entry's bytes from its name on: name NUL flags, size or target NUL.
  unsigned char head[frame_prefix_capacity + 16];
  char path[path_buffer_capacity];
  // The parent of the last entry and the levels above it.
  ParentLevels levels;
};

// The levels a thread keeps open: 64 threads with a deeper parent, a file
// and the directory being entered each stay below the usual limit of
// 1024 descriptors.
constexpr int worker_parent_levels = 12;

struct Worker {
  pthread_t thread;
  bool started;
  ZSTD_DCtx* decoder;
  unsigned char* mapping;
  size_t mapping_length;
  Scratch* scratch;
  unsigned char* buffer;
  size_t buffer_length;
  // The last frame (the times table in its buffer) was this thread's.
  bool holds_tail;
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
  // After the frames: the records of the times table this thread applies.
  const unsigned char* times_from;
  const unsigned char* times_to;
  // The writer beside the decoder, where the launch has a core for it: it
  // parses what the decoder has made of the frame buffer (and so makes the
  // files and writes them) while the decoder runs ahead. The entry's state
  // above is then the writer's while a frame is decoded, the decoder's
  // between frames, once the writer has caught up (see parallel_unpack.cpp).
  pthread_t writer;
  bool has_writer;
  // The decoder's posting and the writer's progress, each a frame's
  // number (above bit 40) and a length in its buffer, and the futex words
  // that change with them.
  uint64_t posted;
  uint64_t written;
  int posts;
  int progress;
  // Where the piece holding the terminator starts: the times table stays.
  size_t kept_from;
  // The writer parses no more this launch (a failure, a signal); it still
  // ends only when told to.
  int halted;
  int writer_ending;
  // After the frames, the writer sets the times of a range of its own,
  // through its own scratch.
  Scratch* writer_scratch;
  const unsigned char* writer_times_from;
  const unsigned char* writer_times_to;
};

// Set for `morvax build`'s check: entries are parsed and checked, nothing
// is made.
extern bool checks_only;
// The target directory's descriptor, where every name starts.
extern int frames_target_fd;
// The launch's umask, which the final modes take off.
extern mode_t launch_umask;
// The times table: in the last frame's buffer, after the terminator.
extern const unsigned char* tail_start;
extern const unsigned char* tail_end;
// The first failure: what the main thread reports once all have joined.
extern int failed;
extern bool failure_to_stderr;
extern const char* failure_before;
extern const char* failure_after;
extern int failure_errno;
// In its own mapping: a path of up to path_buffer_capacity bytes.
extern char* failure_name;

// A failure has been recorded, or a signal has come: every thread stops.
bool stopping();
// Records the first failure: its line, before name after, with the error
// when error_number is not 0 (the line then goes to standard error).
void fail(bool to_stderr, const char* before, const char* name, const char* after, int error_number);
void fail_damaged();
// The unpacker's refusal, in its words: name, or path where the wording
// names the path.
void fail_refusal(UnpackRefusal refusal, const char* name, const char* path);
void fail_open(const char* path);
void fail_write(const char* path);

// The mode the sequential unpacker leaves a file with, and whether a file
// created for every thread to open needs it set after.
mode_t final_mode(unsigned char flags);
bool needs_final_mode(unsigned char flags);
// The directory that holds name, entered as payload/parent_levels.h says
// with the worker's levels and made where make; -1 after a failure
// (recorded).
int open_parent(Worker* worker, const char* name, bool make, const char** leaf);
// The entry in progress's name, in the worker's head.
const char* entry_name_of(Worker* worker);
// The name (name_length bytes in the head) checked by the unpacker's rules
// and joined to the target directory in the worker's path.
bool take_name(Worker* worker);
// Parses count bytes of the stream; false after a failure (recorded).
bool parse(Worker* worker, const unsigned char* bytes, size_t count);
// Stands where record says its frame starts, replaying its prefix; false
// when the record does not hold together.
bool start_from(Worker* worker, const FrameRecord& record);
// Whether the worker stands, at its frame's end, where next starts.
bool ends_as(Worker* worker, const FrameRecord& next);

}  // namespace frame_unpack
