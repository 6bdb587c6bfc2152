// `morvax build`: makes a launcher executable of a payload block: a copy of
// the launcher image with the block appended and its payload segment
// pointed at it (no compiler or linker is run).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/launch_check.h"

struct BuildOptions {
  std::string payload;
  std::string output;
  // The output and the payload as messages name them, when not themselves
  // (`morvax onefile` builds from a temporary block of the directory).
  std::string output_name;
  std::string payload_name;
  // Refuse blocks that do not look like payloads (header, frame magic,
  // trailer). Off only to build launchers around deliberately bad blocks.
  bool verify = true;
  // The target directory template the launcher expands (empty: the
  // built-in per-launch one). A template without {PID}, {TIME}, {TIME_US}
  // and {RANDOM} names one kept directory: the cached mode.
  std::string target_template;
  // The cached mode's default template,
  // "{CACHE_DIR}/morvax/<output's base name>-<16 hex digits of the block's digest>".
  bool cached = false;
  // The launcher may unpack where group or others can write without the
  // sticky bit, and then starts its program through the directory's
  // descriptor.
  bool allow_shared_temp = false;
  // Launch settings, keys and values (payload_data/launch_settings.h),
  // checked when the command line was read.
  std::vector<std::pair<std::string, std::string>> settings;
  // The launcher's architecture, "x86_64" or "aarch64"; empty: the main
  // program's, or the build machine's for a main program that is not ELF.
  std::string architecture;
};

void build_launcher(const BuildOptions& options);

// Checks that the whole of file is a payload block a launcher would
// unpack; throws Failure if not. shown names it in messages.
BlockCheck verify_payload_block(const BlockFile& file, const std::string& shown);
