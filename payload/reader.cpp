#include "payload/reader.h"

#include <cstdlib>
#include <cstring>

#include "launcher/report.h"
#include "payload/format.h"

ZSTD_DCtx* decoder_context = nullptr;
ZSTD_inBuffer payload_input = {nullptr, 0, 0};
ZSTD_outBuffer output_window = {nullptr, 0, 0};
bool decoder_filled_window = false;

void start_payload_reader() {
  void* window = malloc(output_window_size);
  if (window == nullptr) fatal_message("Error, couldn't allocate memory.");
  output_window = {window, 0, 0};
  decoder_filled_window = false;
  decoder_context = ZSTD_createDCtx();
  if (decoder_context == nullptr) fatal_message("Error, couldn't allocate memory.");
}

void set_payload_input(const void* source, size_t size) {
  payload_input = {source, size, 0};
}

void stop_payload_reader() {
  (void)ZSTD_freeDCtx(decoder_context);
  decoder_context = nullptr;
  free(output_window.dst);
  output_window = {nullptr, 0, 0};
}

void refill_output_window() {
  do {
    if (payload_input.pos == payload_input.size && !decoder_filled_window) {
      fatal_message("Error, couldn't decode attached data.");
    }
    output_window.size = output_window_size;
    output_window.pos = 0;
    size_t result = ZSTD_decompressStream(decoder_context, &output_window, &payload_input);
    if (ZSTD_isError(result)) fatal_message("Error, couldn't decode attached data.");
    decoder_filled_window = output_window.pos == output_window_size;
    output_window.size = output_window.pos;
    output_window.pos = 0;
  } while (output_window.size == 0);
}

void read_payload_bytes(void* destination, size_t count) {
  unsigned char* cursor = static_cast<unsigned char*>(destination);
  for (;;) {
    size_t unread = output_window.size - output_window.pos;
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
