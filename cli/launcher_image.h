// Writes a launcher: a copy of the launcher image with a payload block
// appended and its payload segment set to cover it. No compiler, linker or
// library is involved, so a launcher costs about a file copy of its block.
#pragma once

#include <stdint.h>

#include <string>

// What a launcher's payload segment says about its block and its launch.
struct LauncherDescription {
  std::string target_template;  // empty: the built-in one
  std::string main_entry_name;  // empty: not recorded (a cached launcher needs it)
  uint64_t digest = 0;          // XXH3 64-bit of the whole block
  uint64_t flags = 0;           // payload_flag_...
  uint64_t stream_length = 0;   // of the entry stream; 0: not known
  uint64_t entry_count = 0;     // 0: not known
  std::string settings;         // the launch settings' bytes; empty: none
  // The unpacked tree's room in 4 KiB blocks (each file rounded up, one
  // block for each directory and link) and its inodes (the target
  // directory included); 0: not known.
  uint64_t room_blocks = 0;
  uint64_t room_inodes = 0;
  // XXH3 64-bit of the launcher's bytes in front of its payload segment:
  // read from a launcher; write_launcher_image computes its own.
  uint64_t image_digest = 0;
};

// Writes the launcher image at image_path, followed by the block_size
// bytes of the open file block_file from its start, to output (an open,
// empty, writable file), with the description in the payload segment's
// header and the digest of the patched image in front of the segment.
// Returns an empty string on success, else what went wrong, in a phrase
// that names the file.
std::string write_launcher_image(const std::string& image_path, int block_file, uint64_t block_size, int output,
                                 const LauncherDescription& description);

// Where a launcher written by write_launcher_image keeps its block, and
// what is stored with it.
struct LauncherBlock {
  uint64_t offset = 0;  // of the block's first byte in the file
  uint64_t length = 0;
  // 0 for a launcher of the first layout, which stores neither a digest
  // nor anything after the first entry's name.
  uint64_t layout = 0;
  // The header's length: 96 in launchers made before the image's digest,
  // which store neither it nor the tree's room.
  uint64_t header_length = 0;
  LauncherDescription description;
};

// Finds the block in the bytes of a launcher file. Returns an empty string
// on success, else why bytes are not such a launcher.
std::string find_launcher_block(const unsigned char* bytes, uint64_t size, LauncherBlock* found);
