/*
 * Writes and finds the record of how a block was packed. pack_record_frame builds a frame of the
 * record magic, the content's length in little-endian, the marker, then "key=value" lines.
 * find_pack_record steps through the frames between header and trailer by the sizes zstd gives
 * them, until one carries that magic and marker. parse_record then reads the lines back into a
 * PackRecord, skipping lines without '=' and keys it does not know.
 */
#include "cli/pack_record.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "cli/morvax_config.h"
#include "payload/format.h"

namespace {

uint32_t read_u32_le(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void append_u32_le(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(value >> (8 * i)));
}

// length counts the marker and the text after it; the caller has already checked that it covers
// the marker. "level=19" gives 19. "level=19x" is rejected, since rest stops at 'x'. An empty
// value is rejected too, because strtol returns 0 with rest at the end. A rejected level stays 0.
PackRecord parse_record(const unsigned char* content, uint32_t length) {
  PackRecord record;
  record.found = true;
  std::string text(reinterpret_cast<const char*>(content) + sizeof pack_record_marker,
                   length - sizeof pack_record_marker);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // After a last line without '\n', at passes text.size() and the loop ends.
    at = end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "version") {
      record.version = value;
    } else if (key == "level") {
      char* rest = nullptr;
      long level = strtol(value.c_str(), &rest, 10);
      if (!value.empty() && *rest == '\0' && level >= -(1 << 17) && level <= 22) record.level = static_cast<int>(level);
    }
  }
  return record;
}

}  // namespace

std::string pack_record_frame(int level) {
  std::string content(pack_record_marker, sizeof pack_record_marker);
  content += std::string("version=") + MORVAX_VERSION + "\nlevel=" + std::to_string(level) + "\n";
  std::string frame;
  append_u32_le(&frame, pack_record_magic);
  // The length counts only the content after these 8 bytes, which is why find_pack_record takes 8
  // off the frame size before parsing.
  append_u32_le(&frame, static_cast<uint32_t>(content.size()));
  return frame + content;
}

PackRecord find_pack_record(const unsigned char* block, uint64_t size) {
  // A block too small to hold a header and trailer has no record: found stays false.
  if (size < payload_header_size + payload_trailer_size) return {};
  const unsigned char* at = block + payload_header_size;
  const unsigned char* end = block + size - payload_trailer_size;
  // Every frame in turn, the entry stream's (one or several) and the
  // skippable ones beside them, wherever the record stands among them.
  while (end - at >= 8) {
    // zstd also measures skippable frames (8 bytes plus their length), so one call steps over
    // either kind. An error means the bytes are no frame, and 0 would never advance, so both end
    // the search.
    size_t length = ZSTD_findFrameCompressedSize(at, static_cast<size_t>(end - at));
    if (ZSTD_isError(length) || length == 0) return {};
    // A skippable frame with this magic but another marker is passed over like any other frame.
    if (read_u32_le(at) == pack_record_magic && length >= 8 + sizeof pack_record_marker &&
        memcmp(at + 8, pack_record_marker, sizeof pack_record_marker) == 0) {
      return parse_record(at + 8, static_cast<uint32_t>(length - 8));
    }
    at += length;
  }
  return {};
}
