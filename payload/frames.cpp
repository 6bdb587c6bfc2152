/*
 * Reads and checks the frame index that a block carries at its end, before any frame is trusted.
 * find_frame_index finds the index from the trailer backwards by its marker, checks the skippable
 * frame's magic, its length and the content's digest, then walks every record with
 * read_frame_record. Frames must lie back to back from the header, with stream offsets rising
 * strictly from 0. The FrameIndex it fills points into the block. frame_content_size derives a
 * frame's decoded size from the next record's stream offset or the stream's length.
 */
#include "payload/frames.h"

#include <string.h>

#include "payload/digest.h"
#include "payload/format.h"

// Nothing is bounds-checked here: the caller must know that frame_record_fixed_size bytes stand at
// at, and that prefix_length bytes follow them.
const unsigned char* read_frame_record(const unsigned char* at, FrameRecord* record) {
  record->block_offset = decode_u64_le(at);
  record->length = decode_u64_le(at + 8);
  record->stream_offset = decode_u64_le(at + 16);
  record->digest = decode_u64_le(at + 24);
  record->entry = decode_u64_le(at + 32);
  record->content_offset = decode_u64_le(at + 40);
  record->prefix_length = decode_u32_le(at + 48);
  record->prefix = at + frame_record_fixed_size;
  return record->prefix + record->prefix_length;
}

uint64_t frame_content_size(const FrameIndex& index, const FrameRecord& record, const unsigned char* next) {
  // The last record (next at records_end) runs to the stream's end; any other frame ends where the
  // next record's stream offset, at byte 16, begins. For example, offsets 0 and 4096 give 4096.
  uint64_t end = next == index.records_end ? index.stream_length : decode_u64_le(next + 16);
  return end - record.stream_offset;
}

FrameIndexOutcome find_frame_index(const unsigned char* block, uint64_t size, FrameIndex* index) {
  // The smallest block that could hold an index: header, at least the 8-byte skippable frame
  // header, the fixed content and the trailer.
  const uint64_t least = payload_header_size + 8 + frame_index_fixed_size + payload_trailer_size;
  if (size < least) return frame_index_absent;
  const unsigned char* end = block + size - payload_trailer_size;
  if (memcmp(end - sizeof frame_index_marker, frame_index_marker, sizeof frame_index_marker) != 0) {
    return frame_index_absent;
  }
  // From here on the marker says an index stands here: what does not hold
  // together is damage.
  const uint64_t content_length = decode_u32_le(end - sizeof frame_index_marker - 4);
  // Since size is at least least, the subtraction cannot wrap; the content and its 8-byte frame
  // header must fit between header and trailer.
  if (content_length < frame_index_fixed_size ||
      content_length + 8 > size - payload_header_size - payload_trailer_size) {
    return frame_index_damaged;
  }
  const unsigned char* content = end - content_length;
  const unsigned char* frame = content - 8;
  if (decode_u32_le(frame) != frame_index_magic || decode_u32_le(frame + 4) != content_length) {
    return frame_index_damaged;
  }
  // The digest covers the content up to the digest itself.
  const unsigned char* digest_at = end - sizeof frame_index_marker - 4 - 8;
  if (payload_digest(content, static_cast<uint64_t>(digest_at - content), false) != decode_u64_le(digest_at)) {
    return frame_index_damaged;
  }
  index->block = block;
  index->block_size = size;
  index->frame_count = decode_u64_le(content);
  index->stream_length = decode_u64_le(content + 8);
  index->records = content + 16;
  index->index_offset = static_cast<uint64_t>(frame - block);
  index->largest_frame = 0;
  if (index->frame_count == 0) return frame_index_damaged;
  // The frames lie back to back from the header to the index; their
  // stream offsets grow from 0 to below the stream's length.
  const unsigned char* at = index->records;
  uint64_t block_offset = payload_header_size;
  uint64_t stream_offset = 0;
  for (uint64_t i = 0; i < index->frame_count; i++) {
    // Every record must lie wholly before the digest.
    if (static_cast<uint64_t>(digest_at - at) < frame_record_fixed_size) return frame_index_damaged;
    FrameRecord record;
    const unsigned char* next = read_frame_record(at, &record);
    if (record.prefix_length > frame_prefix_capacity ||
        record.prefix_length > static_cast<uint64_t>(digest_at - record.prefix)) {
      return frame_index_damaged;
    }
    // Each frame must start where the last one ended, be non-empty and end before the index; only
    // the first may start the stream at 0, and entries number from 1.
    if (record.block_offset != block_offset || record.length == 0 || record.length > index->index_offset ||
        block_offset > index->index_offset - record.length || record.stream_offset != stream_offset ||
        (i == 0) != (stream_offset == 0) || record.entry == 0) {
      return frame_index_damaged;
    }
    block_offset += record.length;
    at = next;
    // The next record's offset, checked against this one's at the next turn.
    if (i + 1 < index->frame_count) {
      if (static_cast<uint64_t>(digest_at - at) < frame_record_fixed_size) return frame_index_damaged;
      uint64_t following = decode_u64_le(at + 16);
      if (following <= record.stream_offset) return frame_index_damaged;
      uint64_t this_size = following - record.stream_offset;
      if (this_size > index->largest_frame) index->largest_frame = this_size;
      stream_offset = following;
    } else {
      // The last frame runs to the stream's length, which must lie past its offset, so that no
      // frame is empty.
      if (index->stream_length <= record.stream_offset) return frame_index_damaged;
      uint64_t this_size = index->stream_length - record.stream_offset;
      if (this_size > index->largest_frame) index->largest_frame = this_size;
    }
  }
  index->frames_end = block_offset;
  // Skippable frames (what pack recorded for the command) may stand
  // between the last frame and the index.
  while (block_offset < index->index_offset && index->index_offset - block_offset >= 8) {
    const unsigned char* skippable = block + block_offset;
    const uint64_t length = decode_u32_le(skippable + 4);
    if ((decode_u32_le(skippable) & 0xfffffff0u) != 0x184D2A50u || length > index->index_offset - block_offset - 8) {
      return frame_index_damaged;
    }
    block_offset += 8 + length;
  }
  // Stray bytes after the records or between the frames and the index are damage.
  if (at != digest_at || block_offset != index->index_offset) return frame_index_damaged;
  index->records_end = at;
  return frame_index_found;
}
