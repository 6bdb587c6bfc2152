// `morvax pack`: writes an application directory as a payload block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct PackOptions {
  std::string directory;
  std::string output;
  std::string main_program;  // relative to directory
  int level = 19;
  int workers = -1;  // -1: one per core
};

// Writes the block to options.output, or throws Failure leaving no output.
void pack_directory(const PackOptions& options);

// Reads the open file whole for the payload: its size, as fstat on the
// descriptor tells it, goes to begin, then exactly that many bytes to
// consume, in pieces. A file that is not a regular file, ends early, or
// whose size, change time or modification time differ once it has been
// read was written to meanwhile: it is refused with a Failure naming path.
// between, if given, runs after the read and before the second fstat.
void read_unchanged_file(int file, const std::string& path, const std::function<void(uint64_t size)>& begin,
                         const std::function<void(const char* bytes, size_t count)>& consume,
                         const std::function<void()>& between = {});
