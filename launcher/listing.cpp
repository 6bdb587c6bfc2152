#include "launcher/listing.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/cache_record.h"
#include "base/path_buffer.h"
#include "base/report_line.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/unpack.h"
#include "payload/unpack_check.h"
#include "payload_data/launch_settings.h"
#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"

namespace {

#if defined(__x86_64__)
constexpr char own_architecture[] = "x86_64";
#elif defined(__aarch64__)
constexpr char own_architecture[] = "aarch64";
#else
#error "a launcher architecture that `morvax list` has no name for"
#endif

// "launcher <key>: " begun in line.
void start_field(MessageLine* line, const char* key) {
  line_start(line);
  line_text(line, "launcher ");
  line_text(line, key);
  line_text(line, ": ");
}

// Escaped (base/report_line.h) as the command escapes names: the
// launcher's own texts, printable ASCII, print as they are.
void print_text(const char* key, const char* text) {
  MessageLine line;
  start_field(&line, key);
  line_escaped(&line, text);
  line_write(&line, STDOUT_FILENO);
}

void print_number(const char* key, uint64_t value) {
  MessageLine line;
  start_field(&line, key);
  line_number(&line, value);
  line_write(&line, STDOUT_FILENO);
}

// As the command shows them: a word that is 0 in a launcher made before it
// was stored has no line.
void print_known_number(const char* key, uint64_t value) {
  if (value != 0) print_number(key, value);
}

void print_digest(const char* key, uint64_t digest) {
  char text[17];
  format_digest(digest, text);
  print_text(key, text);
}

void print_flag(const char* key, bool value) { print_text(key, value ? "yes" : "no"); }

// Every stored value of setting, a line each, in order; "none" without.
void print_setting_values(const char* key, const char* setting, const ProgramSettings& program) {
  uint64_t at = 0;
  LaunchSetting stored;
  bool any = false;
  while (next_launch_setting(program.bytes, program.length, &at, &stored)) {
    if (strcmp(stored.key, setting) != 0) continue;
    print_text(key, stored.value);
    any = true;
  }
  if (!any) print_text(key, "none");
}

// Where a cached launch keeps its tree, and whether it is there: the
// directory and its record, as a launch looks for them.
void print_kept_directory(const char* kept_directory) {
  if (kept_directory == nullptr) {
    print_text("kept_dir", "none here (the template does not expand in this environment)");
    return;
  }
  char record[path_buffer_capacity + sizeof cache_record_suffix];
  stpcpy(stpcpy(record, kept_directory), cache_record_suffix);
  struct stat status;
  const bool there = lstat(kept_directory, &status) == 0 && S_ISDIR(status.st_mode) && lstat(record, &status) == 0 &&
                     S_ISREG(status.st_mode);
  MessageLine line;
  start_field(&line, "kept_dir");
  line_escaped(&line, kept_directory);
  line_text(&line, there ? " (there)" : " (not there)");
  line_write(&line, STDOUT_FILENO);
  print_flag("kept_dir_present", there);
}

// number right-aligned in width columns, as printf's "%12" would.
void line_padded_number(MessageLine* line, uint64_t number, size_t width) {
  size_t digits = 1;
  for (uint64_t rest = number / 10; rest != 0; rest /= 10) digits++;
  for (; digits < width; digits++) line_text(line, " ");
  line_number(line, number);
}

bool main_line_printed = false;

void print_entry(const char* name, unsigned char flags, uint64_t size) {
  if (!main_line_printed) {
    print_text("main", name);
    main_line_printed = true;
  }
  MessageLine line;
  line_start(&line);
  if (flags & entry_flag_symlink) {
    line_text(&line, "link -            -  ");
    line_escaped(&line, name);
    line_text(&line, " -> ");
    // The link's target, which the unpacker has just read into entry_name.
    line_escaped(&line, entry_name);
  } else {
    line_text(&line, flags & entry_flag_executable ? "file x " : "file - ");
    line_padded_number(&line, size, 12);
    line_text(&line, "  ");
    line_escaped(&line, name);
  }
  line_write(&line, STDOUT_FILENO);
}

// stream / frame with two decimals, exactly as printf's "%.2f" shows the
// quotient of the two as doubles: that quotient's binary value, rounded
// half to even (a tie is a value the double holds exactly).
void line_ratio(MessageLine* line, uint64_t stream, uint64_t frame) {
  uint64_t hundredths = 0;
  if (frame != 0 && stream != 0) {
    const double quotient = static_cast<double>(stream) / static_cast<double>(frame);
    uint64_t bits;
    memcpy(&bits, &quotient, sizeof bits);
    int exponent = static_cast<int>(bits >> 52 & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (exponent != 0) {
      mantissa |= uint64_t{1} << 52;
    } else {
      exponent = 1;
    }
    // quotient = mantissa * 2^-shift; mantissa * 100 < 2^60.
    const int shift = 1075 - exponent;
    const uint64_t scaled = mantissa * 100;
    if (shift <= 0) {
      hundredths = static_cast<uint64_t>(quotient) * 100;
    } else if (shift < 64) {
      hundredths = scaled >> shift;
      const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
      const uint64_t half = uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (hundredths & 1) != 0)) hundredths++;
    }
  }
  line_number(line, hundredths / 100);
  line_text(line, hundredths % 100 < 10 ? ".0" : ".");
  line_number(line, hundredths % 100);
}

}  // namespace

void print_listing_header(const char* template_text, bool cached, const char* kept_directory,
                          const ProgramSettings& program) {
  // This image's build writes its own layout.
  print_number("layout", payload_segment_layout);
  print_text("target_dir", template_text);
  print_flag("cached", cached);
  if (cached) print_kept_directory(kept_directory);
  print_digest("digest", stored_payload_digest());
  print_flag("allow_shared_temp", (stored_launch_flags() & payload_flag_allow_shared_temp) != 0);
  print_known_number("stream_length", stored_stream_length());
  print_known_number("entry_count", stored_entry_count());
  print_known_number("room_blocks", stored_room_blocks());
  print_known_number("room_inodes", stored_room_inodes());
  if (stored_image_digest() != 0) print_digest("image_digest", stored_image_digest());
  print_setting_values("env", launch_setting_env, program);
  print_setting_values("env_prepend", launch_setting_env_prepend, program);
  print_setting_values("env_append", launch_setting_env_append, program);
  print_setting_values("arg", launch_setting_arg, program);
  print_text("argv0", program.argv0_program ? launch_setting_program : "launcher");
  print_text("signals", program.signals_transparent ? launch_setting_transparent : "relay");
  if (program.grace_seconds < 0) {
    print_text("grace", "none (never killed)");
  } else {
    print_number("grace", static_cast<uint64_t>(program.grace_seconds));
  }
  print_text("architecture", own_architecture);
}

void list_entries_as_read() { entry_read_hook = print_entry; }

void print_listing_end(uint64_t entry_count, uint64_t stream_size, uint64_t frame_count, uint64_t frame_size) {
  MessageLine line;
  line_start(&line);
  line_number(&line, entry_count);
  line_text(&line, entry_count == 1 ? " entry, " : " entries, ");
  line_number(&line, stream_size);
  line_text(&line, " bytes of entry stream in ");
  if (frame_count > 1) {
    line_number(&line, frame_count);
    line_text(&line, " frames of ");
  } else {
    line_text(&line, "a frame of ");
  }
  line_number(&line, frame_size);
  line_text(&line, frame_count > 1 ? " bytes in all (" : " bytes (");
  line_ratio(&line, stream_size, frame_size);
  line_text(&line, ":1), in a launcher for ");
  line_text(&line, own_architecture);
  line_write(&line, STDOUT_FILENO);
}
