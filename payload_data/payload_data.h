// The attached payload block, in the launcher image's payload segment (see
// payload_segment.h), placed there by `morvax build` with the texts that
// describe the launch.
#pragma once

#include <stdint.h>

extern "C" {
// The block's first byte; read-only, valid for the life of the process.
const unsigned char* get_payload_address();
// The block's total length: header, frame and trailer. 0 in an image that
// carries no block.
extern const uint64_t PAYLOAD_SIZE;
}

// The target directory template given to `morvax build`, or null for the
// built-in one.
const char* stored_target_template();
// The first entry's name as `morvax build` recorded it, or null.
const char* stored_main_entry_name();
// The block's XXH3 64-bit digest as `morvax build` computed it.
uint64_t stored_payload_digest();
// payload_flag_... bits.
uint64_t stored_launch_flags();
// The launch settings' bytes and their length (0: none).
const unsigned char* stored_launch_settings(uint64_t* length);

// How many bytes the launcher's own file lacks of the end of its payload
// segment (a copy or download cut short), from the program headers the
// kernel mapped and a stat of "/proc/self/exe": nothing of the segment is
// touched. 0 when the file is whole or its size cannot be had.
uint64_t launcher_file_shortfall();
