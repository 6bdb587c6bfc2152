// Where the payload block lies in a launcher. The launcher image is built
// once, with a placeholder segment of its own at a fixed address; `morvax
// build` appends a block to a copy of the image and makes that segment,
// the last of the file, cover it:
//
//   segment: header of u64 little-endian words
//              [0] the block's length
//              [1] the length of the target directory template (0: the
//                  built-in one)
//              [2] the length of the first entry's name (0: not recorded)
//              [3] the layout: 2 (0 in launchers of the first layout, whose
//                  header ends here and carries nothing below)
//              [4] the header's length in bytes: 112 (96 in launchers
//                  made before the image's digest, whose header ends
//                  after [11], 0 there)
//              [5] the XXH3 64-bit digest of the whole block
//              [6] launch flags (payload_flag_...)
//              [7] the entry stream's length in bytes (0: not known)
//              [8] the number of entries (0: not known)
//              [9] the length of the launch settings (0: none)
//              [10] the XXH3 64-bit digest of the segment's bytes in front
//                  of the block, taken with this word as 0
//              [11] the XXH3 64-bit digest of the launcher file's bytes
//                  in front of the segment: the image as build patched it
//                  (its headers, code and data) and the padding after it
//              [12] the room the unpacked tree takes, in 4 KiB blocks:
//                  each file's size rounded up to 4 KiB, and one block for
//                  each directory and link (0: not known)
//              [13] the inodes it takes: its files, links and
//                  directories, the target directory included (0: not
//                  known)
//            the template and a NUL, the name and a NUL (each only when its
//            length is not 0), the settings, zeros up to a multiple of 16,
//            the block
//
// The kernel maps the segment read-only with the rest of the image, so the
// block is read in place and nothing is compiled or linked per launcher.
#pragma once

#include <stdint.h>
#include <string.h>

#include "payload/digest.h"

// Within reach of the code's 32-bit relative addressing, above everything
// else of the image and below any mapping of a non-PIE process; the heap
// begins after the segment's end.
#define MORVAX_PAYLOAD_SEGMENT_ADDRESS 0x40000000

constexpr uint64_t payload_segment_address = MORVAX_PAYLOAD_SEGMENT_ADDRESS;
// A multiple of the alignment: the texts begin aligned.
constexpr uint64_t payload_segment_header_size = 112;
// The header of the layout's launchers made before the image's digest.
constexpr uint64_t payload_segment_short_header_size = 96;
constexpr uint64_t payload_segment_first_header_size = 32;
constexpr uint64_t payload_segment_layout = 2;
constexpr uint64_t payload_segment_alignment = 16;

enum PayloadSegmentWord : int {
  segment_block_length = 0,
  segment_template_length = 1,
  segment_main_name_length = 2,
  segment_layout = 3,
  segment_header_length = 4,
  segment_digest = 5,
  segment_flags = 6,
  segment_stream_length = 7,
  segment_entry_count = 8,
  segment_settings_length = 9,
  segment_head_digest = 10,
  segment_image_digest = 11,
  segment_room_blocks = 12,
  segment_room_inodes = 13,
  segment_word_count = 14,
};

// The launcher may create its directory in a parent that group or others
// can write without the sticky bit (`morvax build --allow-shared-temp`);
// it then starts the program through the directory's descriptor.
constexpr uint64_t payload_flag_allow_shared_temp = 1;

// The block size the room of word 12 is counted in.
constexpr uint64_t payload_room_block_size = 4096;

// The digest of a segment's head (its header and texts, head_length bytes
// in front of the block, whatever the header's length): XXH3 with the
// head's own digest word taken as 0.
inline uint64_t payload_segment_head_digest(const unsigned char* head, uint64_t head_length) {
  constexpr uint64_t through_digest = 8 * (segment_head_digest + 1);
  unsigned char words[through_digest];
  memcpy(words, head, sizeof words);
  memset(words + 8 * segment_head_digest, 0, 8);
  return payload_digest_of_two(words, sizeof words, head + sizeof words, head_length - sizeof words);
}

static_assert(payload_segment_header_size == 8 * segment_word_count, "the header is its words");
static_assert(payload_segment_header_size % payload_segment_alignment == 0, "the texts begin aligned");
static_assert(payload_segment_short_header_size == 8 * (segment_image_digest + 1), "the shorter header");
