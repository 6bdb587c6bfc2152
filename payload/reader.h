// The payload stream reader: hands out the entry stream in exact byte
// counts, decoding the attached zstd frame on demand into one fixed output
// window, or, for a read of a window or more once the window is used up,
// straight into the reader's buffer. Every failure ends the process; a read
// never returns short.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

extern ZSTD_DCtx* decoder_context;
// The frame and the trailer, read in place; only the decoder advances pos.
extern ZSTD_inBuffer payload_input;
// Between decoder calls: size is the filled length, pos the read position.
extern ZSTD_outBuffer output_window;
// Whether the last decoder call filled the whole window: it may then hold
// output back although payload_input is used up.
extern bool decoder_filled_window;
// Offset in the entry stream of the window's first byte.
extern uint64_t output_window_offset;

// Ends the launch unless the block begins with the payload header.
void check_payload_header(const unsigned char* block, uint64_t size);

// Maps the output window and creates the decoder context. When the input
// was set before, and is small, the same mapping has room for the decoder's
// history, as large as the frame's header says its window is, so that a
// small payload costs one mapping in all.
void start_payload_reader();

// Points the reader at the bytes after the header, before or after the
// start. With mapped_image, the input is the launcher's own read-only
// image, whose pages the reader gives back to the system as it consumes
// them.
void set_payload_input(const void* source, size_t size, bool mapped_image);

// Frees the decoder context and the window and forgets the input. No read
// may follow.
void stop_payload_reader();

// The largest block the decoder has of a mapping of its own: its history,
// for a large payload, which it fills front to back as it decodes the
// frame's first window. Null and 0 when it has none.
void decoder_history(unsigned char** start, size_t* length);

// Refills the empty window; internal to the reader, declared for the fast
// path below.
void refill_output_window();

void read_payload_bytes(void* destination, size_t count);

// The next count bytes of the stream where they lie in the window, taken
// as read, when the window (refilled first if used up) holds them all;
// else null and nothing is read. A file's piece is written from there
// rather than copied out first: a small program's bytes never touch the
// unpacker's copy buffer, two pages that every launch would fault in.
inline const unsigned char* take_payload_bytes_in_place(size_t count) {
  if (output_window.pos == output_window.size) refill_output_window();
  if (output_window.size - output_window.pos < count) return nullptr;
  const unsigned char* bytes = static_cast<const unsigned char*>(output_window.dst) + output_window.pos;
  output_window.pos += count;
  return bytes;
}

// True when the entry stream has no byte left to read: the window is used
// up and the decoder has finished its frame. Never reads past the frame,
// so the trailer of a payload without anything after its terminator is
// never parsed.
bool payload_stream_at_end();

// How many bytes of the entry stream have been read.
inline uint64_t payload_stream_offset() { return output_window_offset + output_window.pos; }

// Names, flags and link targets are read a byte at a time: keep that cheap.
inline void read_payload_byte(unsigned char* destination) {
  if (output_window.pos == output_window.size) refill_output_window();
  *destination = static_cast<const unsigned char*>(output_window.dst)[output_window.pos++];
}
