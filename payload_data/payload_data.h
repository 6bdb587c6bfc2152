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
