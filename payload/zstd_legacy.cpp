// Payload frames are always of the current zstd format. libzstd's decoder
// also reaches the decoders of the pre-1.0 formats (v0.5 to v0.7, about
// 75 KB) for frames with their magic numbers; defining their entry points
// here keeps those objects out of every launcher. A legacy frame then fails
// to decode like any other damaged payload: its contexts cannot be made and
// its sizes are errors.
#include <stddef.h>

namespace {

constexpr size_t legacy_error = static_cast<size_t>(-1);
constexpr unsigned long long legacy_content_size_error = static_cast<unsigned long long>(-2);

}  // namespace

extern "C" {

#define MORVAX_NO_LEGACY_DECODER(version)                                                                        \
  void* ZSTDv##version##_createDCtx() { return nullptr; }                                                        \
  size_t ZSTDv##version##_freeDCtx(void*) { return 0; }                                                          \
  size_t ZSTDv##version##_getFrameParams(void*, const void*, size_t) { return legacy_error; }                    \
  size_t ZSTDv##version##_decompress_usingDict(void*, void*, size_t, const void*, size_t, const void*, size_t) { \
    return legacy_error;                                                                                         \
  }                                                                                                              \
  void ZSTDv##version##_findFrameSizeInfoLegacy(const void*, size_t, size_t* compressed_size,                    \
                                                unsigned long long* content_bound) {                             \
    *compressed_size = legacy_error;                                                                             \
    *content_bound = legacy_content_size_error;                                                                  \
  }                                                                                                              \
  void* ZBUFFv##version##_createDCtx() { return nullptr; }                                                       \
  size_t ZBUFFv##version##_freeDCtx(void*) { return 0; }                                                         \
  size_t ZBUFFv##version##_decompressInitDictionary(void*, const void*, size_t) { return legacy_error; }         \
  size_t ZBUFFv##version##_decompressContinue(void*, void*, size_t*, const void*, size_t*) { return legacy_error; }

MORVAX_NO_LEGACY_DECODER(05)
MORVAX_NO_LEGACY_DECODER(06)
MORVAX_NO_LEGACY_DECODER(07)

#undef MORVAX_NO_LEGACY_DECODER
}
