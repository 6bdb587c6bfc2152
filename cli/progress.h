// What `morvax pack` tells while it works: one line on standard error that
// is redrawn in place, and a closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// "999 B", "12.3 kB", "350.1 MB", "1.2 GB": decimal units, one decimal.
std::string format_size(uint64_t bytes);

// "7 s", "1:05", "2:00:00": what is left, rounded up to a second.
std::string format_duration(double seconds);

// What a pack made, for the closing summary.
struct PackSummary {
  uint64_t entries = 0;
  uint64_t stream_size = 0;
  uint64_t frame_size = 0;
  double seconds = 0;
  // Cut into frames: how many, and the index's bytes (not in frame_size).
  uint64_t frames = 1;
  uint64_t index_size = 0;
};

// "morvax: wrote 'APP': 312 entries, 350.1 MB into 71.2 MB (4.92:1) in 119.4 s"
// and a newline; written names what the user asked for.
std::string summary_line(const PackSummary& summary, const std::string& written);

class PackProgress {
 public:
  // show_line draws the updating line; without it nothing is printed but
  // warnings.
  explicit PackProgress(bool show_line);
  PackProgress(const PackProgress&) = delete;
  PackProgress& operator=(const PackProgress&) = delete;
  // Clears a line left drawn by a pack that failed, so that the error
  // begins on a line of its own.
  ~PackProgress();

  // Once the tree has been walked: entry_ends holds, for each entry in
  // stream order, the stream offset just past it; stream_size is the whole
  // entry stream's, terminator included.
  void start(std::vector<uint64_t> entry_ends, uint64_t stream_size);

  // Whether the line is to be drawn again: a tenth of a second has passed
  // since the last time.
  bool due() const;

  // consumed: stream bytes the compressor has compressed so far. Redraws
  // the line when it is due.
  void update(uint64_t consumed);

  // Prints one warning line, clearing the drawn line first; the next update
  // draws it again.
  void warn(const std::string& text);

  // The last drawing, with everything done; returns the summary's figures.
  PackSummary finish(uint64_t stream_size, uint64_t frame_size);

 private:
  using Clock = std::chrono::steady_clock;

  void draw(uint64_t consumed);
  void write_text(const std::string& text) const;

  bool show_line_;
  Clock::time_point began_;      // when the command began its work
  Clock::time_point streaming_;  // when the entries began to flow
  Clock::time_point drawn_;
  bool line_drawn_ = false;
  bool started_ = false;
  std::vector<uint64_t> entry_ends_;
  size_t entries_done_ = 0;
  uint64_t stream_size_ = 0;
};
