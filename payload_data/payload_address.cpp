#include "payload_data/payload_data.h"

#include "payload_data/payload_segment.h"

extern "C" const uint64_t morvax_payload_segment[4];

namespace {

uint64_t padded(uint64_t length) { return length == 0 ? 0 : length + 1; }

const char* text_at(uint64_t offset, uint64_t length) {
  if (length == 0) return nullptr;
  return reinterpret_cast<const char*>(morvax_payload_segment) + payload_segment_header_size + offset;
}

}  // namespace

const unsigned char* get_payload_address() {
  uint64_t texts = padded(morvax_payload_segment[1]) + padded(morvax_payload_segment[2]);
  texts = (texts + payload_segment_alignment - 1) / payload_segment_alignment * payload_segment_alignment;
  return reinterpret_cast<const unsigned char*>(morvax_payload_segment) + payload_segment_header_size + texts;
}

const char* stored_target_template() { return text_at(0, morvax_payload_segment[1]); }

const char* stored_main_entry_name() {
  return text_at(padded(morvax_payload_segment[1]), morvax_payload_segment[2]);
}
