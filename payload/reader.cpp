#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: libzstd is linked statically
#include "payload/reader.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/report.h"
#include "payload/format.h"

ZSTD_DCtx* decoder_context = nullptr;
ZSTD_inBuffer payload_input = {nullptr, 0, 0};
ZSTD_outBuffer output_window = {nullptr, 0, 0};
bool decoder_filled_window = false;
uint64_t output_window_offset = 0;

namespace {

// The last decoder call finished the frame (returned 0).
bool decoder_frame_done = false;

}  // namespace

namespace {

// The frame is read once, front to back, from the mapped image: the pages
// the decoder has consumed are given back (they are clean file pages and
// would fault in again from the file), so that the resident set holds the
// decoder's window and not the payload as well.
constexpr uintptr_t input_release_step = 1 << 20;
bool input_is_mapped_image = false;
uintptr_t input_page_size = 4096;
uintptr_t input_released_up_to = 0;

void release_consumed_input() {
  if (!input_is_mapped_image) return;
  uintptr_t consumed = reinterpret_cast<uintptr_t>(payload_input.src) + payload_input.pos;
  if (consumed < input_released_up_to + input_release_step) return;
  uintptr_t end = consumed & ~(input_page_size - 1);
  (void)madvise(reinterpret_cast<void*>(input_released_up_to), end - input_released_up_to, MADV_DONTNEED);
  input_released_up_to = end;
}

// The decoder's history buffer (up to 128 MiB for payloads as produced) is
// read at random offsets for every match: on 4 KiB pages the decoder waits
// on page walks more than it decodes. For a large payload it is mapped on its
// own and marked for transparent huge pages.
constexpr size_t huge_allocation_threshold = 2 << 20;
// A small payload touches little of the history: a huge page would only
// cost its zeroing.
constexpr size_t huge_pages_payload_threshold = 8 << 20;

// The reader's memory comes from the system, not from malloc: one mapping
// holds the output window, then the decoder context and, when the input was
// set before the start and is small, room for the history; what libzstd
// asks for beyond that gets a mapping of its own. A small launch thus maps
// and unmaps once, and touches no page for allocator headers or for malloc's
// own start-up.
unsigned char* reader_mapping = nullptr;
size_t reader_mapping_length = 0;
size_t reader_mapping_used = 0;
constexpr size_t decoder_block_alignment = 64;

constexpr int own_mapping_slots = 8;
struct OwnMapping {
  void* address;
  size_t length;
};
OwnMapping own_mappings[own_mapping_slots];

size_t aligned_for_decoder(size_t size) {
  return (size + decoder_block_alignment - 1) & ~(decoder_block_alignment - 1);
}

bool in_reader_mapping(const void* address) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t start = reinterpret_cast<uintptr_t>(reader_mapping);
  return reader_mapping != nullptr && at >= start && at < start + reader_mapping_length;
}

void* allocate_for_decoder(void*, size_t size) {
  bool huge = size >= huge_allocation_threshold && payload_input.size >= huge_pages_payload_threshold;
  size_t start = aligned_for_decoder(reader_mapping_used);
  if (!huge && reader_mapping != nullptr && start <= reader_mapping_length && size <= reader_mapping_length - start) {
    reader_mapping_used = start + size;
    return reader_mapping + start;
  }
  for (OwnMapping& slot : own_mappings) {
    if (slot.address != nullptr) continue;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (huge) (void)madvise(block, size, MADV_HUGEPAGE);
    slot = {block, size};
    return block;
  }
  return malloc(size);
}

// A block in the reader's mapping goes with the mapping.
void free_for_decoder(void*, void* address) {
  if (address == nullptr || in_reader_mapping(address)) return;
  for (OwnMapping& slot : own_mappings) {
    if (slot.address == address) {
      (void)munmap(address, slot.length);
      slot = {nullptr, 0};
      return;
    }
  }
  free(address);
}

}  // namespace

void decoder_history(unsigned char** start, size_t* length) {
  *start = nullptr;
  *length = 0;
  for (const OwnMapping& slot : own_mappings) {
    if (slot.address != nullptr && slot.length > *length) {
      *start = static_cast<unsigned char*>(slot.address);
      *length = slot.length;
    }
  }
}

void check_payload_header(const unsigned char* block, uint64_t size) {
  for (size_t i = 0; i < payload_header_size; i++) {
    if (i >= size || block[i] != static_cast<unsigned char>(payload_header[i])) {
      fatal_message("Error, couldn't find attached data header.");
    }
  }
}

void start_payload_reader() {
  size_t length = output_window_size + aligned_for_decoder(ZSTD_estimateDCtxSize());
  if (payload_input.src != nullptr && payload_input.size < huge_pages_payload_threshold) {
    // The input and output buffers of the frame's window: a frame that
    // records its content size has a window no larger than that (and one
    // that fits the output window is decoded in one pass, with none of
    // them); one that does not, the largest a payload has. A header that
    // does not parse gets the largest too, and the decoder refuses it.
    size_t stream = ZSTD_estimateDStreamSize_fromFrame(payload_input.src, payload_input.size);
    if (ZSTD_isError(stream) || stream < ZSTD_estimateDCtxSize()) {
      stream = ZSTD_estimateDStreamSize(size_t{1} << payload_window_log);
    }
    length += aligned_for_decoder(stream - ZSTD_estimateDCtxSize());
  }
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) fatal_message("Error, couldn't allocate memory.");
  reader_mapping = static_cast<unsigned char*>(mapping);
  reader_mapping_length = length;
  reader_mapping_used = output_window_size;
  output_window = {mapping, 0, 0};
  output_window_offset = 0;
  decoder_filled_window = false;
  decoder_frame_done = false;
  decoder_context = ZSTD_createDCtx_advanced({allocate_for_decoder, free_for_decoder, nullptr});
  if (decoder_context == nullptr) fatal_message("Error, couldn't allocate memory.");
}

void set_payload_input(const void* source, size_t size, bool mapped_image) {
  payload_input = {source, size, 0};
  input_is_mapped_image = mapped_image;
  // Only whole pages of the block itself are ever given back.
  input_page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  input_released_up_to = (reinterpret_cast<uintptr_t>(source) + input_page_size - 1) & ~(input_page_size - 1);
}

void stop_payload_reader() {
  // Never started (a kept tree runs): the decoder's code stays untouched,
  // not one of its pages read in.
  if (decoder_context != nullptr) (void)ZSTD_freeDCtx(decoder_context);
  decoder_context = nullptr;
  if (reader_mapping != nullptr) (void)munmap(reader_mapping, reader_mapping_length);
  reader_mapping = nullptr;
  reader_mapping_length = 0;
  reader_mapping_used = 0;
  output_window = {nullptr, 0, 0};
  payload_input = {nullptr, 0, 0};
}

void refill_output_window() {
  output_window_offset += output_window.size;
  do {
    if (payload_input.pos == payload_input.size && !decoder_filled_window) {
      fatal_message(block_undecodable_message);
    }
    output_window.size = output_window_size;
    output_window.pos = 0;
    size_t result = ZSTD_decompressStream(decoder_context, &output_window, &payload_input);
    if (ZSTD_isError(result)) fatal_message(block_undecodable_message);
    decoder_frame_done = result == 0;
    release_consumed_input();
    decoder_filled_window = output_window.pos == output_window_size;
    output_window.size = output_window.pos;
    output_window.pos = 0;
  } while (output_window.size == 0);
}

namespace {

// The count bytes decoded straight into destination, past the emptied
// window: a read of a window or more (the writer's slots) saves the copy
// out of the window, which the decoder's own flush already made.
void decode_into(unsigned char* destination, size_t count) {
  output_window_offset += output_window.size + count;
  output_window.size = 0;
  output_window.pos = 0;
  ZSTD_outBuffer out = {destination, count, 0};
  while (out.pos < out.size) {
    if (payload_input.pos == payload_input.size && !decoder_filled_window) {
      fatal_message(block_undecodable_message);
    }
    size_t result = ZSTD_decompressStream(decoder_context, &out, &payload_input);
    if (ZSTD_isError(result)) fatal_message(block_undecodable_message);
    decoder_frame_done = result == 0;
    release_consumed_input();
    // As for the window: a call that filled what it was given may hold
    // output back although the input is used up.
    decoder_filled_window = out.pos == out.size;
  }
}

}  // namespace

void read_payload_bytes(void* destination, size_t count) {
  unsigned char* cursor = static_cast<unsigned char*>(destination);
  for (;;) {
    size_t unread = output_window.size - output_window.pos;
    if (unread == 0 && count >= output_window_size) {
      decode_into(cursor, count);
      return;
    }
    if (unread == 0) {
      refill_output_window();
      continue;
    }
    size_t take = unread < count ? unread : count;
    memcpy(cursor, static_cast<const unsigned char*>(output_window.dst) + output_window.pos, take);
    output_window.pos += take;
    cursor += take;
    count -= take;
    if (count == 0) return;
  }
}

bool payload_stream_at_end() {
  while (output_window.pos == output_window.size) {
    if (decoder_frame_done) return true;
    if (payload_input.pos == payload_input.size && !decoder_filled_window) return true;
    refill_output_window();
  }
  return false;
}
