// `morvax pack`: writes an application directory as a payload block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/collect.h"
#include "cli/progress.h"

struct PackOptions {
  std::string directory;
  std::string output;
  // The output as messages name it, when not output itself.
  std::string output_name;
  // Relative to directory. Empty: the one executable regular file at the
  // directory's top level.
  std::string main_program;
  int level = 19;
  int workers = 0;  // compression threads; 0: one per core
  // Globs: without '/' matched against each name on an entry's path, with
  // '/' against the whole relative path. What matches is left out, a
  // directory with everything below it. A '/' at the end matches
  // directories only.
  std::vector<std::string> excludes;
  // One updating line on standard error while packing: entries and bytes
  // of the entry stream compressed, throughput, time left.
  bool show_progress = false;
  // Each regular file's modification time, in a table after the entry
  // stream's terminator that launchers give back to the unpacked files.
  bool times = true;
  // Frames the entry stream is cut into (payload/frames.h): 1 writes one
  // frame and no index, as every block before frames; 0 (auto) one frame
  // below frame_auto_size of stream, frames of about that size above.
  int frames = 0;
  // For tests: the stream offsets to cut at, in place of frames.
  std::vector<uint64_t> frame_cuts;
  // For tests: the window log of the frames of a block cut into several
  // (0: payload_frame_window_log; payload_window_log makes each frame's
  // window its whole content, as blocks were made before the cap).
  int frame_window_log = 0;
  // Libraries and the loader carried along (cli/collect.h).
  CollectOptions collect;
  // Instead of a directory: a tree of this one program, taken from where it
  // is installed, at the tree's top under its own name (its libraries
  // collected).
  std::string program;
};

// auto writes frames of about this much entry stream.
constexpr uint64_t frame_auto_size = uint64_t{64} << 20;
// What a launch's thread pays to make one entry (open, close, its parent
// directories, its mode), in bytes of stream it would decode and write in
// that time: the cuts balance the frames' bytes and entries by it.
constexpr uint64_t frame_entry_cost = 16 << 10;

// Writes the block to options.output, or throws Failure leaving no output.
// Returns the figures of the closing summary.
PackSummary pack_directory(const PackOptions& options);

// Reads the open file whole for the payload: its size, as fstat on the
// descriptor tells it, goes to begin, then exactly that many bytes to
// consume, in pieces. A file that is not a regular file, ends early, or
// whose size, change time or modification time differ once it has been
// read was written to meanwhile: it is refused with a Failure naming path.
// between, if given, runs after the read and before the second fstat.
void read_unchanged_file(int file, const std::string& path, const std::function<void(uint64_t size)>& begin,
                         const std::function<void(const char* bytes, size_t count)>& consume,
                         const std::function<void()>& between = {});
