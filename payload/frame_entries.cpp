#include "payload/frame_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/unpack.h"
#include "payload/unpack_rules.h"

namespace frame_unpack {

bool checks_only = false;
int frames_target_fd = -1;
mode_t launch_umask = 022;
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

void fail_damaged() { fail(false, block_damaged_message, "", "", 0); }
// The unpacker's refusal, in its words (payload/unpack_rules.h): the
// entry's name, or its path where the wording names the path.
void fail_refusal(UnpackRefusal refusal, const char* name, const char* path) {
  const RefusalWording& wording = refusal_wording(refusal.kind);
  fail(refusal.error_number != 0, wording.before, wording.names_path ? path : name, wording.after,
       refusal.error_number);
}

void fail_open(const char* path) { fail_refusal({refusal_cannot_write, errno}, path, path); }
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

int open_parent(Worker* worker, const char* name, bool make, const char** leaf) {
  UnpackRefusal refusal;
  const int parent = enter_parent(&worker->scratch->levels, frames_target_fd, name, make, leaf, &refusal);
  if (parent < 0) fail_refusal(refusal, name, worker->scratch->path);
  return parent;
}

const char* entry_name_of(Worker* worker) { return reinterpret_cast<const char*>(worker->scratch->head); }

// The name is whole: it must stay inside the target directory.
bool take_name(Worker* worker) {
  const char* name = entry_name_of(worker);
  size_t directory_length = strlen(target_directory);
  UnpackRefusal refusal = refusal_for_name(name, directory_length);
  if (refusal.kind != refusal_none) {
    fail_refusal(refusal, name, name);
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

}  // namespace frame_unpack
