// Where the payload block lies in a launcher. The launcher image is built
// once, with a placeholder segment of its own at a fixed address; `morvax
// build` appends a block to a copy of the image and makes that segment,
// the last of the file, cover it:
//
//   segment: header of four u64 little-endian words
//              [0] the block's length
//              [1] the length of the target directory template (0: the
//                  built-in one)
//              [2] the length of the first entry's name (0: not recorded)
//              [3] 0
//            the template and a NUL, the name and a NUL (each only when its
//            length is not 0), zeros up to a multiple of 16, the block
//
// The kernel maps the segment read-only with the rest of the image, so the
// block is read in place and nothing is compiled or linked per launcher.
#pragma once

#include <stdint.h>

// Within reach of the code's 32-bit relative addressing, above everything
// else of the image and below any mapping of a non-PIE process; the heap
// begins after the segment's end.
#define MORVAX_PAYLOAD_SEGMENT_ADDRESS 0x40000000

constexpr uint64_t payload_segment_address = MORVAX_PAYLOAD_SEGMENT_ADDRESS;
constexpr uint64_t payload_segment_header_size = 32;
constexpr uint64_t payload_segment_alignment = 16;
