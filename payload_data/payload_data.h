// The attached payload block, in the launcher image's payload segment (see
// payload_segment.h), placed there by `morvax build`.
#pragma once

#include <stdint.h>

extern "C" {
// The block's first byte; read-only, valid for the life of the process.
const unsigned char* get_payload_address();
// The block's total length: header, frame and trailer. 0 in an image that
// carries no block.
extern const uint64_t PAYLOAD_SIZE;
}
