// The one reading of a payload segment's head (its header of words and the
// texts after it, payload_segment.h): the launcher reads its own segment
// with it, `morvax build`'s and `list`'s readers of launcher files theirs.
// Plain code over the bytes given: nothing is allocated, nothing ends the
// process.
#pragma once

#include <stdint.h>

#include "payload_data/payload_segment.h"

// What the head of a segment says, and where its parts lie from the
// segment's first byte.
struct SegmentHead {
  // The header's words; those a shorter header lacks are 0.
  uint64_t words[segment_word_count];
  // 32 in launchers of the first layout, else the header's word 4.
  uint64_t header_length;
  // The template's, the first entry's name's (each only when its length
  // is not 0) and the settings' first bytes.
  uint64_t template_at;
  uint64_t main_name_at;
  uint64_t settings_at;
  // The end of the texts, and the block's first byte (the texts' end
  // rounded up to the alignment).
  uint64_t texts_end;
  uint64_t block_at;
};

enum SegmentHeadState {
  // Its lengths add up to the segment, and its digest matches (in the
  // layout that has one).
  segment_head_intact,
  // Its lengths do not add up to the segment, or its digest differs.
  segment_head_damaged,
  // Its texts lie past the bytes given, inside the segment: only more of
  // the segment tells.
  segment_head_beyond,
  // A layout other than 0 and 2, a header length other than 112 (with
  // older ones: below 96), or fewer bytes than its header.
  segment_head_unknown,
};

// Reads the head of a segment of segment_size bytes from its first
// available bytes (fewer when only a copy of the segment's beginning is at
// hand). A launcher takes its own layout alone; with older_layouts the
// first layout and the header made before the image's digest are read too,
// as `morvax list` reads launchers of any age. The lengths are checked
// against the segment before any text is read: damaged, they could lead
// past its end.
SegmentHeadState read_segment_head(const unsigned char* bytes, uint64_t available, uint64_t segment_size,
                                   bool older_layouts, SegmentHead* head);
