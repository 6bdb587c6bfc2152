// Fuzz target for the entry parser: the bytes are an entry stream,
// compressed into a block as `morvax pack` would (window log 27 at most),
// then unpacked as by payload_fuzz.cpp.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/unpack_scratch.h"
#include "payload/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZSTD_CCtx* context = [] {
    ZSTD_CCtx* made = ZSTD_createCCtx();
    if (made == nullptr) abort();
    (void)ZSTD_CCtx_setParameter(made, ZSTD_c_compressionLevel, 1);
    (void)ZSTD_CCtx_setParameter(made, ZSTD_c_windowLog, payload_window_log);
    (void)ZSTD_CCtx_setParameter(made, ZSTD_c_contentSizeFlag, 0);
    (void)ZSTD_CCtx_setParameter(made, ZSTD_c_checksumFlag, 0);
    return made;
  }();
  std::vector<uint8_t> block(payload_header_size + ZSTD_compressBound(size) + payload_trailer_size);
  for (size_t i = 0; i < payload_header_size; i++) block[i] = static_cast<uint8_t>(payload_header[i]);
  size_t frame = ZSTD_compress2(context, block.data() + payload_header_size, ZSTD_compressBound(size), data, size);
  if (ZSTD_isError(frame)) abort();
  encode_u64_le(payload_header_size + frame, block.data() + payload_header_size + frame);
  // Exactly as long as the block, so that a read past it is caught.
  std::vector<uint8_t> exact(block.begin(), block.begin() + payload_header_size + frame + payload_trailer_size);
  unpack_block_in_scratch(exact.data(), exact.size());
  return 0;
}
