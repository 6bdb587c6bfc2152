/*
 * Decodes and checks the head of a payload segment from a buffer that may hold only the segment's
 * beginning. read_segment_head reads the fixed words and settles the header length by layout.
 * place_texts then lays the template, the main name and the settings after the header, and checks
 * that they and the block fill the segment exactly. The digest is compared only once every length
 * has been checked against the segment and the texts are known to lie inside the bytes given.
 */
#include "payload_data/segment_header.h"

#include <string.h>

#include "payload/format.h"

namespace {

// Lays out the texts after the header: false when they do not fit in the
// segment.
bool place_texts(uint64_t segment_size, SegmentHead* head) {
  uint64_t at = head->header_length;
  uint64_t* places[2] = {&head->template_at, &head->main_name_at};
  const uint64_t lengths[2] = {head->words[segment_template_length], head->words[segment_main_name_length]};
  for (int t = 0; t < 2; t++) {
    *places[t] = at;
    // A zero length takes no bytes, not even a NUL, so the next text starts at the same place.
    if (lengths[t] == 0) continue;
    // The text and its NUL.
    if (lengths[t] >= segment_size - at) return false;
    at += lengths[t] + 1;
  }
  head->settings_at = at;
  if (head->words[segment_settings_length] > segment_size - at) return false;
  head->texts_end = at + head->words[segment_settings_length];
  head->block_at =
      (head->texts_end + payload_segment_alignment - 1) / payload_segment_alignment * payload_segment_alignment;
  // The block must take exactly the rest of the segment: a block length one short or one long
  // counts as damage.
  return head->block_at <= segment_size && head->words[segment_block_length] == segment_size - head->block_at;
}

}  // namespace

SegmentHeadState read_segment_head(const unsigned char* bytes, uint64_t available, uint64_t segment_size,
                                   bool older_layouts, SegmentHead* head) {
  memset(head, 0, sizeof *head);
  if (available > segment_size) available = segment_size;
  if (available < payload_segment_first_header_size) return segment_head_unknown;
  // The words up to the layout word exist in every layout, so they are read before the layout is
  // known.
  for (int i = 0; i <= segment_layout; i++) head->words[i] = decode_u64_le(bytes + 8 * i);
  const uint64_t layout = head->words[segment_layout];
  if (layout == 0 && older_layouts) {
    head->header_length = payload_segment_first_header_size;
  } else if (layout == payload_segment_layout) {
    if (available < payload_segment_short_header_size) return segment_head_unknown;
    head->header_length = decode_u64_le(bytes + 8 * segment_header_length);
    const bool known = older_layouts ? head->header_length >= payload_segment_short_header_size
                                     : head->header_length == payload_segment_header_size;
    if (!known) return segment_head_unknown;
    if (head->header_length > available) {
      // A header reaching past the segment cannot be right, while one that only outruns the bytes
      // given may still be read from more of them.
      return head->header_length > segment_size ? segment_head_damaged : segment_head_beyond;
    }
    // Words beyond the known count in a longer header are skipped; a shorter header leaves the
    // rest at 0 from the memset.
    const uint64_t stored =
        head->header_length / 8 < uint64_t{segment_word_count} ? head->header_length / 8 : uint64_t{segment_word_count};
    for (uint64_t i = segment_layout + 1; i < stored; i++) head->words[i] = decode_u64_le(bytes + 8 * i);
  } else {
    return segment_head_unknown;
  }
  if (!place_texts(segment_size, head)) return segment_head_damaged;
  if (head->texts_end > available) return segment_head_beyond;
  // Layout 0 has no digest; the digest covers the header and texts up to texts_end, not the block.
  if (layout == payload_segment_layout &&
      payload_segment_head_digest(bytes, head->texts_end) != head->words[segment_head_digest]) {
    return segment_head_damaged;
  }
  return segment_head_intact;
}
