// Layout of the attached payload block and of the entry stream inside its
// zstd frame. Shared by the launcher and the `morvax` command.
//
// Block:  "VOQ" | one zstd frame | u64 little-endian (3 + frame length)
//         or, cut into frames (payload/frames.h), "VOQ" | frames | their
//         index | u64 little-endian (the trailer's own offset)
// Entry:  name NUL | flags | (flags & 2) ? target NUL : u64 size, size bytes
// Stream: entries back to back, then a single NUL (an empty name).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr char payload_header[3] = {'V', 'O', 'Q'};
constexpr size_t payload_header_size = 3;
constexpr size_t payload_trailer_size = 8;

// A launcher's two lines for a block it does not take, and `morvax build`'s
// for a block a launch would not take: the block's digest or layout does
// not match what was stored (damage), or its decoder refuses it.
constexpr char block_damaged_message[] = "Error, the attached data is damaged.";
constexpr char block_undecodable_message[] = "Error, couldn't decode attached data.";

constexpr unsigned char entry_flag_executable = 1;
constexpr unsigned char entry_flag_symlink = 2;

// Names and link targets hold at most 1023 bytes before their NUL.
constexpr size_t entry_name_capacity = 1024;

// After the terminator, inside the frame, a payload may carry the regular
// files' modification times, where a launcher that does not know them
// never reads:
//   "morvax:T" | u64 length of the records | records, each:
//   name NUL | i64 seconds | u32 nanoseconds
// Bytes after the terminator that do not begin with the marker have no
// effect.
constexpr char times_table_marker[8] = {'m', 'o', 'r', 'v', 'a', 'x', ':', 'T'};
constexpr size_t times_record_time_size = 12;

// One maximal zstd block: the reader's output window.
constexpr size_t output_window_size = 131072;
// File contents travel from the reader to disk in pieces of this size.
constexpr size_t copy_chunk_size = 32768;

// Payloads as produced: window log 27, no content size, no checksum.
constexpr int payload_window_log = 27;
// The frames of a block cut into several: a window of 16 MiB, so that a
// launch's thread holds that much of its frame's output, not all of it.
constexpr int payload_frame_window_log = 24;

// Sizes and the trailer are unsigned 64-bit little-endian integers.
inline uint64_t decode_u64_le(const unsigned char bytes[8]) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
  return value;
}

inline uint32_t decode_u32_le(const unsigned char bytes[4]) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline void encode_u64_le(uint64_t value, unsigned char bytes[8]) {
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// After the entry stream's frame, before the trailer, `morvax pack` records
// how it made the block (cli/pack_record.h), in a zstd skippable frame
// that no launcher reads: its decoder ends at the end of the first frame.
//   u32 LE pack_record_magic | u32 LE length | "morvax:P" |
//   "version=<morvax version>\n" "level=<compression level>\n"
// Lines of other keys may follow and are passed over. Its own magic number
// among the sixteen that zstd keeps for skippable frames, so that a reader
// tells it from other skippable frames after the entry stream's.
constexpr uint32_t pack_record_magic = 0x184D2A5C;
constexpr char pack_record_marker[8] = {'m', 'o', 'r', 'v', 'a', 'x', ':', 'P'};
