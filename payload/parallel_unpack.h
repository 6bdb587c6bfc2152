// The parallel unpack: a block that carries a frame index (payload/frames.h)
// is decoded frame by frame on up to min(the cores the launcher may run
// on, the frames, a memory budget, frame_worker_capacity) threads, the
// launch's main thread among them. Each thread takes the next frame,
// checks its digest against the index, starts from the state of the entry
// its record gives and writes its part of the tree: directories made where
// missing (an existing one of this launch accepted), a regular file that
// lies in its frame whole created and finished as the sequential unpacker
// does, a file cut by a frame's edge written with pwrite at its offsets,
// never truncated, by each thread that holds a part of it; links made by
// the thread that reads their target's end. Where the cores allow twice
// the threads, each has a writer beside it that parses what its decoder
// has made and does that file-system work, in the stream's order, while
// the decoder runs ahead; a frame's pages go back only once parsed, and
// a decoder's own failure is recorded only once its writer has parsed
// what comes before it. A frame whose digest, content
// size or end state (the entry in progress where it ends) does not match
// the index is damage. Once every thread has finished its frames (the
// others wait on a futex), the main thread gives the cut files their modes
// and cuts the times table, checked whole, into one range of records per
// thread, writers included; every thread then gives its range's files
// their times (nothing
// is written or made any more), and only once all have joined may the
// program start. The threads block every signal; the main thread keeps
// the launch's relay, and every thread stops at its next piece or record
// once a signal has come or another has failed; the main thread then ends
// the launch with the one failure's line, the tree removed. No thread ends
// the process itself. Worker state lives in fixed arrays of
// frame_worker_capacity slots and in one mapping per thread (its frame
// buffer, of which the thread gives back what lies behind its frame's
// window, keeping the times table); decoder contexts come from libzstd.
// The thread count's memory budget counts min(frame, window + a piece in
// flight) per thread; a decoder runs at most half that piece ahead of
// its writer.
#pragma once

#include <stdint.h>

#include "payload/frames.h"

// Looks at the block, after the launcher has checked its own image: true
// when it carries an index that holds together (its frames' digests are
// then taken by the threads, not by the launch before it unpacks); ends the
// launch as damage when an index stands there but does not hold together.
// False for a block without one, which the sequential reader reads.
bool payload_has_frame_index(const unsigned char* block, uint64_t size);

// After payload_has_frame_index said true: unpacks the whole tree by its
// frames, main_executable_path set, and returns true; false when there was
// no index. Ends the launch on any failure.
bool unpack_frames_in_parallel();

// `morvax build`'s check (unpack_checks_only set): every frame of index is
// decoded on its own from its record's state, on the calling thread, and
// checked as a launch checks it; nothing is created. Ends the process as a
// launch would on the first failure.
void check_frames(const FrameIndex& index);
