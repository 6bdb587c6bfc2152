// Writes a launcher: a copy of the launcher image with a payload block
// appended and its payload segment set to cover it. No compiler, linker or
// library is involved, so a launcher costs about a file copy of its block.
#pragma once

#include <stdint.h>

#include <string>

// Writes the launcher image at image_path, followed by the block at
// block_path, to output (an open, empty, writable file). target_template is
// the target directory template the launcher expands (empty: the built-in
// one); main_entry_name the block's first entry's name (empty: not
// recorded; a cached launcher needs it). Returns an empty string on
// success, else what went wrong, in a phrase that names the file.
std::string write_launcher_image(const std::string& image_path, const std::string& block_path, int output,
                                 const std::string& target_template, const std::string& main_entry_name);

// Where a launcher written by write_launcher_image keeps its block and the
// texts stored with it.
struct LauncherBlock {
  uint64_t offset = 0;  // of the block's first byte in the file
  uint64_t length = 0;
  std::string target_template;  // empty: the built-in one
  std::string main_entry_name;  // empty: not recorded
};

// Finds the block in the bytes of a launcher file. Returns an empty string
// on success, else why bytes are not such a launcher.
std::string find_launcher_block(const unsigned char* bytes, uint64_t size, LauncherBlock* found);
