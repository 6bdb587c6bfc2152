// The frame index: a block whose entry stream is cut into independent zstd
// frames carries, after its last frame and before its trailer, one zstd
// skippable frame that says where each frame lies and where in the stream
// it begins, so that each can be decoded and written on its own thread.
// Shared by the launcher and the `morvax` command.
//
// Block:  "VOQ" | frame 1 | ... | frame N | index | u64 trailer
// Index:  u32 LE skippable magic 0x184D2A5E | u32 LE content length |
//         content: u64 N | u64 stream length | N records |
//                  u64 digest of what precedes it in the content |
//                  u32 content length | "morvax:F"
// Record: u64 block offset | u64 length | u64 stream offset |
//         u64 digest of the frame's bytes (XXH3, as payload/digest.h) |
//         u64 entry number (the first is 1) of the entry in progress at the
//         frame's start | u64 bytes of that entry's content before it |
//         u32 prefix length | prefix: that entry's bytes from its name up
//         to the frame's start, or its whole head (name, flags, size or
//         target) once the frame starts inside its content.
//
// Each frame records its content size, the frames lie back to back from
// the header on and the index after the last (skippable frames, such as
// pack's record, may stand between); a cut lies before the stream's
// terminator, so the last frame holds the terminator and the times table
// whole. The index is found from the block's end alone: a block without
// it (one frame, as every block before frames) is read front to back as
// one stream, and a multi-frame block read so (by zstd, by a launcher
// that predates the index) gives the same entry stream, the index being
// skipped as any skippable frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t frame_index_magic = 0x184D2A5E;
constexpr char frame_index_marker[8] = {'m', 'o', 'r', 'v', 'a', 'x', ':', 'F'};
// The content's fixed parts: count, stream length, digest, length, marker.
constexpr size_t frame_index_fixed_size = 8 + 8 + 8 + 4 + 8;
constexpr size_t frame_record_fixed_size = 6 * 8 + 4;
// A name, its NUL, the flags, a link target and its NUL.
constexpr size_t frame_prefix_capacity = 2 * 1024 + 1;
// Launchers decode on at most this many threads.
constexpr int frame_worker_capacity = 64;

struct FrameRecord {
  uint64_t block_offset;
  uint64_t length;
  uint64_t stream_offset;
  uint64_t digest;
  uint64_t entry;
  uint64_t content_offset;
  uint32_t prefix_length;
  const unsigned char* prefix;
};

// The index found in a block, in place.
struct FrameIndex {
  const unsigned char* block;
  uint64_t block_size;
  uint64_t frame_count;
  uint64_t stream_length;
  // The first record; records follow each other.
  const unsigned char* records;
  const unsigned char* records_end;
  // Where the last frame ends in the block, and where the index frame
  // begins: skippable frames (what pack recorded) may stand between.
  uint64_t frames_end;
  uint64_t index_offset;
  // The largest frame's content size.
  uint64_t largest_frame;
};

enum FrameIndexOutcome {
  frame_index_absent,
  frame_index_found,
  // It is there, but does not hold together: damage.
  frame_index_damaged,
};

// Looks for the index at the end of a block of size bytes (header and
// trailer included) and checks it against its own digest and the layout
// above. Allocates nothing, reports nothing.
FrameIndexOutcome find_frame_index(const unsigned char* block, uint64_t size, FrameIndex* index);

// The record at at (index->records for the first) into *record; returns
// the next one's start.
const unsigned char* read_frame_record(const unsigned char* at, FrameRecord* record);

// The content size of the frame that record describes: up to the next
// frame's stream offset, or the stream's end.
uint64_t frame_content_size(const FrameIndex& index, const FrameRecord& record, const unsigned char* next);
