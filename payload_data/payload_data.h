// The attached payload block, linked into the launcher's read-only data by
// the build step (`morvax build`, or morvax_add_launcher in CMake).
#pragma once

#include <stdint.h>

extern "C" {
// The block's first byte; read-only, valid for the life of the process.
const unsigned char* get_payload_address();
// The block's total length: header, frame and trailer.
extern const uint64_t PAYLOAD_SIZE;
}
