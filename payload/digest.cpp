#include "payload/digest.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

// Header-only: the static launcher gains no library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/prefault.h"

namespace {

// Pages are given back a mebibyte at a time.
constexpr uint64_t release_step = 1 << 20;

// Small enough to stay in the second-level cache between the copy into it
// and the digest's reading.
constexpr size_t file_piece_size = 128 * 1024;
alignas(64) MORVAX_COLD_DATA unsigned char file_piece[file_piece_size];

}  // namespace

// Each digest's state lives on the stack of its call, which the launcher
// keeps present: no page of zero-filled data of its own to fault in.
uint64_t payload_digest_of_file(int file, uint64_t offset, uint64_t size, bool* read_whole) {
  return payload_digest_of_file_through(file, offset, size, file_piece, file_piece_size, read_whole);
}

uint64_t payload_digest_of_file_through(int file, uint64_t offset, uint64_t size, unsigned char* buffer,
                                        size_t buffer_size, bool* read_whole) {
  alignas(64) XXH3_state_t digest_state;
  (void)XXH3_64bits_reset(&digest_state);
  *read_whole = false;
  if (buffer_size == 0) return 0;
  for (uint64_t at = 0; at < size;) {
    size_t piece = size - at < buffer_size ? static_cast<size_t>(size - at) : buffer_size;
    ssize_t got = pread(file, buffer, piece, static_cast<off_t>(offset + at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    (void)XXH3_64bits_update(&digest_state, buffer, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  *read_whole = true;
  return XXH3_64bits_digest(&digest_state);
}

uint64_t payload_digest(const unsigned char* bytes, uint64_t size, bool mapped_image) {
  if (!mapped_image || size <= release_step) return XXH3_64bits(bytes, size);
  alignas(64) XXH3_state_t digest_state;
  (void)XXH3_64bits_reset(&digest_state);
  uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Only whole pages of the block itself are ever given back.
  uintptr_t released = (reinterpret_cast<uintptr_t>(bytes) + page_size - 1) & ~(page_size - 1);
  for (uint64_t at = 0; at < size; at += release_step) {
    uint64_t piece = size - at < release_step ? size - at : release_step;
    (void)XXH3_64bits_update(&digest_state, bytes + at, static_cast<size_t>(piece));
    uintptr_t end = reinterpret_cast<uintptr_t>(bytes + at + piece) & ~(page_size - 1);
    if (end > released) {
      (void)madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
      released = end;
    }
  }
  return XXH3_64bits_digest(&digest_state);
}

uint64_t payload_digest_of_two(const unsigned char* first, uint64_t first_size, const unsigned char* second,
                               uint64_t second_size) {
  alignas(64) XXH3_state_t digest_state;
  (void)XXH3_64bits_reset(&digest_state);
  (void)XXH3_64bits_update(&digest_state, first, static_cast<size_t>(first_size));
  (void)XXH3_64bits_update(&digest_state, second, static_cast<size_t>(second_size));
  return XXH3_64bits_digest(&digest_state);
}

void format_digest(uint64_t digest, char text[17]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; i--) {
    text[i] = hex[digest & 15];
    digest >>= 4;
  }
  text[16] = '\0';
}
