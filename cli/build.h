// `morvax build`: links a payload block into a launcher executable.
#pragma once

#include <string>

struct BuildOptions {
  std::string payload;
  std::string output;
  // Refuse blocks that do not look like payloads (header, frame magic,
  // trailer). Off only to build launchers around deliberately bad blocks.
  bool verify = true;
};

void build_launcher(const BuildOptions& options);

// Checks that the file looks like a payload block; throws Failure if not.
void verify_payload_block(const std::string& path);
