// `morvax pack`: writes an application directory as a payload block.
#pragma once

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
