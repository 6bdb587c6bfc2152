// Fuzz target for the launcher's payload path: any bytes, taken as the
// attached block, go through the header test, the stream reader and the
// unpacker, into a scratch directory that must be empty afterwards.
#include <cstddef>
#include <cstdint>

#include "fuzz/unpack_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unpack_block_in_scratch(data, size);
  return 0;
}
