// What `morvax pack` records of how it made a block: the morvax version
// and the compression level, for `morvax list`. Recorded after the frame
// of the entry stream, before the trailer, as a zstd skippable frame of
// its own (payload/format.h): a launcher's decoder stops at the end of the
// entry stream's frame and never reads it, and a reader that walks the
// block's frames finds it by its magic number and marker wherever it lies
// among other skippable frames after the entry stream.
#pragma once

#include <stdint.h>

#include <string>

// The skippable frame that records this version of morvax and level.
std::string pack_record_frame(int level);

struct PackRecord {
  bool found = false;  // false: a block made before pack recorded it
  std::string version;
  int level = 0;  // 0 when the record names none
};

// The record of the block (header, frames, trailer) of size bytes.
PackRecord find_pack_record(const unsigned char* block, uint64_t size);
