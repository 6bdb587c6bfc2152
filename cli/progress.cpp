/*
 * Formats sizes, durations and the closing summary, and draws the one status line of PackProgress
 * on standard error. A PackProgress is made when work begins. start hands it the entries' end
 * offsets and the stream size, and update is fed compressed byte counts, redrawing at most every
 * redraw_interval. warn writes messages between drawings, and finish draws the last line and
 * returns the summary's figures. Every drawing begins with '\r' and ends with clear_to_end, so it
 * overwrites the one before; the destructor clears a line still drawn.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A terminal's control sequence that clears from the cursor to the end of
// the line.
constexpr char clear_to_end[] = "\033[K";

constexpr std::chrono::milliseconds redraw_interval(100);

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The width of the terminal on standard error; 0 when it does not say.
size_t terminal_columns() {
  struct winsize size = {};
  // When standard error is not a terminal the ioctl fails, and draw then leaves the line uncut.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string format_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The unit is chosen on the rounded value: 999,960 bytes are "1.0 MB",
  // not "1000.0 kB".
  value /= 1000;
  // The value is compared in tenths after rounding. 999,960 B gives 999.96 kB, and round(9999.6) =
  // 10000 moves it on to "1.0 MB". 12,345 B gives round(123.45) = 123, which stays "12.3 kB". EB
  // is the last unit.
  while (unit + 1 < std::size(units) && std::round(value * 10) >= 10000) {
    value /= 1000;
    unit++;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string format_duration(double seconds) {
  // Negative time counts as 0, and time is rounded up: 59.2 s becomes 60, shown "1:00"; 3725 s
  // shows "1:02:05".
  long whole = static_cast<long>(std::ceil(std::max(seconds, 0.0)));
  char text[32];
  if (whole < 60) {
    snprintf(text, sizeof text, "%ld s", whole);
  } else if (whole < 3600) {
    snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return text;
}

std::string summary_line(const PackSummary& summary, const std::string& written) {
  char ratio[32];
  // A frame_size of 0 prints a ratio of 0.00 rather than dividing by zero.
  snprintf(ratio, sizeof ratio, "%.2f",
           summary.frame_size > 0 ? static_cast<double>(summary.stream_size) / summary.frame_size : 0.0);
  char time[32];
  snprintf(time, sizeof time, "%.1f", summary.seconds);
  // The frames clause appears only when summary.frames exceeds 1; the summary from finish leaves
  // frames at 1 and index_size at 0, so the caller must set them.
  return "morvax: wrote '" + written + "': " + std::to_string(summary.entries) +
         (summary.entries == 1 ? " entry, " : " entries, ") + format_size(summary.stream_size) + " into " +
         format_size(summary.frame_size) + " (" + ratio + ":1)" +
         (summary.frames > 1 ? " as " + std::to_string(summary.frames) + " frames and an index of " +
                                   format_size(summary.index_size) + ","
                             : "") +
         " in " + time + " s\n";
}

PackProgress::PackProgress(bool show_line) : show_line_(show_line), began_(Clock::now()) {}

PackProgress::~PackProgress() {
  if (line_drawn_) write_text(std::string("\r") + clear_to_end);
}

// streaming_ is taken here, so the rate leaves out the walk. draw counts finished entries by
// moving forward through entry_ends, so the offsets must ascend.
void PackProgress::start(std::vector<uint64_t> entry_ends, uint64_t stream_size) {
  entry_ends_ = std::move(entry_ends);
  stream_size_ = stream_size;
  streaming_ = Clock::now();
  started_ = true;
  if (show_line_) draw(0);
}

bool PackProgress::due() const {
  // Nothing is drawn before start. After a warn, line_drawn_ is false, so the next update redraws
  // at once.
  return show_line_ && started_ && (!line_drawn_ || Clock::now() - drawn_ >= redraw_interval);
}

void PackProgress::update(uint64_t consumed) {
  if (due()) draw(consumed);
}

void PackProgress::warn(const std::string& text) {
  std::string line;
  if (line_drawn_) {
    line += '\r';
    line += clear_to_end;
  }
  line += text;
  line += '\n';
  line_drawn_ = false;
  write_text(line);
}

// stream_size_ is raised so that the total is never below the final size. The newline keeps the
// last line on screen, and the destructor then leaves it.
PackSummary PackProgress::finish(uint64_t stream_size, uint64_t frame_size) {
  if (show_line_) {
    stream_size_ = std::max(stream_size_, stream_size);
    draw(stream_size);
    write_text("\n");
    line_drawn_ = false;
  }
  // Aggregate order: entries, stream_size, frame_size, seconds; frames and index_size keep their
  // defaults.
  return PackSummary{entry_ends_.size(), stream_size, frame_size, seconds_between(began_, Clock::now())};
}

void PackProgress::draw(uint64_t consumed) {
  Clock::time_point now = Clock::now();
  while (entries_done_ < entry_ends_.size() && entry_ends_[entries_done_] <= consumed) entries_done_++;
  // The total is never shown below what has been consumed.
  uint64_t total = std::max(stream_size_, consumed);
  std::string line = "morvax: " + std::to_string(entries_done_) + "/" + std::to_string(entry_ends_.size()) +
                     " entries, " + format_size(consumed) + " of " + format_size(total);
  // A rate needs a little time to mean something.
  double elapsed = seconds_between(streaming_, now);
  if (consumed > 0 && elapsed >= 0.5) {
    double rate = static_cast<double>(consumed) / elapsed;
    line += ", " + format_size(static_cast<uint64_t>(rate)) + "/s";
    // Time left is the rest divided by the average rate. For example, 100 MB of 300 MB in 10 s is
    // 10 MB/s, leaving "20 s".
    if (consumed < total) line += ", " + format_duration(static_cast<double>(total - consumed) / rate) + " left";
  }
  // A line as wide as the terminal would wrap, and the carriage return
  // would then go back to its last row only.
  size_t columns = terminal_columns();
  // On 80 columns the line is cut to 79 characters; 0 or 1 columns leave it whole.
  if (columns > 1 && line.size() >= columns) line.resize(columns - 1);
  write_text("\r" + line + clear_to_end);
  line_drawn_ = true;
  drawn_ = now;
}

void PackProgress::write_text(const std::string& text) const {
  // Standard error is unbuffered: one write for the whole text.
  fwrite(text.data(), 1, text.size(), stderr);
}
