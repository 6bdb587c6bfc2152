#include "cli/list.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/cache_record.h"
#include "base/target_directory.h"
#include "cli/common.h"
#include "cli/image_choice.h"
#include "cli/launch_check.h"
#include "cli/pack_record.h"
#include "cli/unpack_model.h"
#include "paths/path_template.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/frames.h"
#include "payload/unpack.h"
#include "payload_data/launch_settings.h"
#include "payload_data/payload_segment.h"

namespace {

using ListedEntry = ReadEntry;

// Printable ASCII stays; a backslash and every other byte become \\ and
// \xNN, so that no name can end a line or drive the terminal, and no two
// names print alike.
std::string printable(const std::string& text) { return launcher_escaped(text); }

using Json = nlohmann::ordered_json;

// Whether text is valid UTF-8, by the JSON library's own decoder (which
// refuses overlong forms, surrogates and values above U+10FFFF).
bool is_utf8(const std::string& text) {
  try {
    (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "key": text, and "key_hex": its bytes in hexadecimal when it is not valid
// UTF-8 (names are bytes; the document shows such a text with U+FFFD in
// place of what does not decode).
void add_text_field(Json* object, const char* key, const std::string& text) {
  (*object)[key] = text;
  if (!is_utf8(text)) (*object)[std::string(key) + "_hex"] = hex_of(text);
}

double ratio_of(uint64_t stream_size, uint64_t frame_size) {
  return frame_size == 0 ? 0.0 : static_cast<double>(stream_size) / static_cast<double>(frame_size);
}

std::string ratio_text(uint64_t stream_size, uint64_t frame_size) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", ratio_of(stream_size, frame_size));
  return text;
}

// A modification time in UTC, to the nanosecond: "2026-12-17 08:46:15.123456789".
std::string time_text(int64_t seconds, uint32_t nanoseconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (gmtime_r(&when, &parts) == nullptr) {
    snprintf(text, sizeof text, "@%lld.%09u", static_cast<long long>(seconds), nanoseconds);
    return text;
  }
  size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  snprintf(text + length, sizeof text - length, ".%09u", nanoseconds);
  return text;
}

struct Listing {
  std::vector<ListedEntry> entries;
  bool times = false;  // the block's times table gave files their times
  bool complete = false;
  std::string error;  // the launcher's message when not complete
  EntryStreamPosition position = {0, 0};
  uint64_t stream_size = 0;  // read so far, or all of it
  uint64_t frame_size = 0;
  bool in_launcher = false;
  LauncherBlock launcher;
  std::string architecture;  // a launcher's; empty for a bare block
  PackRecord pack_record;    // how pack made the block, where it says
  // A block cut into frames: each frame's place, in the block and in the
  // entry stream, and where in an entry it starts.
  struct Frame {
    uint64_t block_offset, length, stream_offset, stream_size, entry, content_offset;
    std::string start;  // in words
  };
  std::vector<Frame> frames;
};

// The morvax version and the level pack made the block with, as text:
// blocks made before pack recorded them say neither.
std::string made_with_version(const PackRecord& record) {
  return record.found && !record.version.empty() ? printable(record.version) : "unknown";
}
std::string made_with_level(const PackRecord& record) {
  return record.found && record.level != 0 ? std::to_string(record.level) : "unknown";
}

// Where in its entry a frame starts, in words.
std::string frame_start_text(const FrameRecord& record) {
  const std::string entry = "entry " + std::to_string(record.entry);
  if (record.prefix_length == 0) return "at the start of " + entry;
  const std::string prefix(reinterpret_cast<const char*>(record.prefix), record.prefix_length);
  size_t nul = prefix.find('\0');
  if (nul == std::string::npos) return "inside the name of " + entry;
  const std::string name = "'" + printable(prefix.substr(0, nul)) + "' (" + entry + ")";
  bool file_head_whole = prefix.size() == nul + 10 && (prefix[nul + 1] & entry_flag_symlink) == 0;
  if (file_head_whole) return "at byte " + std::to_string(record.content_offset) + " of " + name;
  return "inside the head of " + name;
}

std::vector<Listing::Frame> frames_of(const BlockFile& file) {
  std::vector<Listing::Frame> frames;
  FrameIndex index;
  if (find_frame_index(file.block(), file.size(), &index) != frame_index_found) return frames;
  const unsigned char* at = index.records;
  for (uint64_t i = 0; i < index.frame_count; i++) {
    FrameRecord record;
    const unsigned char* next = read_frame_record(at, &record);
    frames.push_back({record.block_offset, record.length, record.stream_offset, frame_content_size(index, record, next),
                      record.entry, record.content_offset, frame_start_text(record)});
    at = next;
  }
  return frames;
}

// One thing the launcher records about its launch, in both outputs.
struct LauncherField {
  std::string key;
  Json json;         // the JSON value
  std::string text;  // as the text output shows it
};

// What a launcher's payload segment says about how it was built: the
// `launcher` object of the JSON output and the text output's header. Every
// launch setting is added here, once, for both.
std::vector<LauncherField> launcher_fields(const LauncherBlock& launcher) {
  const LauncherDescription& description = launcher.description;
  std::vector<LauncherField> fields;
  auto add_number = [&](const char* key, uint64_t value) { fields.push_back({key, value, std::to_string(value)}); };
  auto add_flag = [&](const char* key, bool value) { fields.push_back({key, value, value ? "yes" : "no"}); };
  // The first layout is 0 in the segment, and layout 1 to its readers.
  add_number("layout", launcher.layout == 0 ? 1 : launcher.layout);
  const std::string target_dir =
      description.target_template.empty() ? std::string(built_in_target_template) : description.target_template;
  fields.push_back({"target_dir", target_dir, printable(target_dir)});
  const bool cached = !template_is_per_launch(target_dir.c_str());
  add_flag("cached", cached);
  if (cached) {
    // Where a launch on this machine, with this environment, keeps the
    // tree, and whether one is there (its directory and its record). A
    // template built on the launcher's own path tells nothing here.
    std::string lowered = target_dir;
    for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char kept[4096];
    if (lowered.find("{program") != std::string::npos) {
      fields.push_back({"kept_dir", nullptr, "depends on where the launcher lies"});
    } else if (!expand_path_template(kept, target_dir.c_str(), sizeof kept)) {
      fields.push_back({"kept_dir", nullptr, "none here (the template does not expand in this environment)"});
    } else {
      struct stat status;
      bool there = lstat(kept, &status) == 0 && S_ISDIR(status.st_mode) &&
                   lstat((std::string(kept) + cache_record_suffix).c_str(), &status) == 0 && S_ISREG(status.st_mode);
      fields.push_back({"kept_dir", std::string(kept), printable(kept) + (there ? " (there)" : " (not there)")});
      add_flag("kept_dir_present", there);
    }
  }
  if (launcher.layout == 0) {
    fields.push_back({"digest", nullptr, "none (a launcher of the first layout)"});
  } else {
    char digest[17];
    format_digest(description.digest, digest);
    fields.push_back({"digest", std::string(digest), digest});
  }
  add_flag("allow_shared_temp", (description.flags & payload_flag_allow_shared_temp) != 0);
  if (description.stream_length != 0) add_number("stream_length", description.stream_length);
  if (description.entry_count != 0) add_number("entry_count", description.entry_count);
  // What the launch's check of free space counts, and the digest of the
  // launcher's own bytes: absent from launchers made before they were
  // stored.
  if (description.room_blocks != 0) add_number("room_blocks", description.room_blocks);
  if (description.room_inodes != 0) add_number("room_inodes", description.room_inodes);
  if (description.image_digest != 0) {
    char image_digest[17];
    format_digest(description.image_digest, image_digest);
    fields.push_back({"image_digest", std::string(image_digest), image_digest});
  }

  // The launch settings: each --env, --env-prepend, --env-append and --arg
  // as given, in order (the text output has a line for each), and what a
  // launch makes of the others, defaults too.
  std::vector<std::string> env;
  std::vector<std::string> env_prepend;
  std::vector<std::string> env_append;
  std::vector<std::string> args;
  const auto* settings = reinterpret_cast<const unsigned char*>(description.settings.data());
  const uint64_t settings_length = description.settings.size();
  uint64_t at = 0;
  LaunchSetting setting;
  while (next_launch_setting(settings, settings_length, &at, &setting)) {
    std::vector<std::string>* list = setting.kind == launch_setting_kind_env           ? &env
                                     : setting.kind == launch_setting_kind_env_prepend ? &env_prepend
                                     : setting.kind == launch_setting_kind_env_append  ? &env_append
                                     : setting.kind == launch_setting_kind_arg         ? &args
                                                                                       : nullptr;
    if (list != nullptr) list->push_back(setting.value);
  }
  const LaunchChoices choices = read_launch_choices(settings, settings_length);
  const std::string argv0 = choices.argv0_program ? launch_setting_program : "launcher";
  const std::string signals = choices.signals_transparent ? launch_setting_transparent : "relay";
  auto add_list = [&](const char* key, const std::vector<std::string>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); i++) {
      text += (i == 0 ? "" : std::string("\nlauncher ") + key + ": ") + printable(values[i]);
    }
    fields.push_back({key, values, values.empty() ? "none" : text});
  };
  add_list("env", env);
  add_list("env_prepend", env_prepend);
  add_list("env_append", env_append);
  add_list("arg", args);
  fields.push_back({"argv0", argv0, argv0});
  fields.push_back({"signals", signals, signals});
  if (choices.grace_seconds < 0) {
    // Transparent without --grace: the launcher never kills the program.
    fields.push_back({"grace", nullptr, "none (never killed)"});
  } else {
    add_number("grace", static_cast<uint64_t>(choices.grace_seconds));
  }
  return fields;
}

std::string text_of(const Listing& listing) {
  std::string out;
  if (listing.in_launcher) {
    for (const LauncherField& field : launcher_fields(listing.launcher)) {
      out += "launcher " + field.key + ": " + field.text + "\n";
    }
    // What a recipient looks for first, among the header lines too (the
    // last line names the architecture only once the whole block is read).
    out += "launcher architecture: " + listing.architecture + "\n";
    if (!listing.entries.empty()) out += "launcher main: " + printable(listing.entries[0].name) + "\n";
    out += "launcher morvax_version: " + made_with_version(listing.pack_record) + "\n";
    out += "launcher level: " + made_with_level(listing.pack_record) + "\n";
  }
  char line[64];
  // With a times table each line shows the time the launch gives the file
  // ("-" for a link, which keeps the time of its unpacking).
  auto time_column = [&](const ListedEntry& entry) -> std::string {
    if (!listing.times) return "";
    if (!entry.timed) return std::string(28, ' ') + "-  ";
    return time_text(entry.seconds, entry.nanoseconds) + "  ";
  };
  for (const ListedEntry& entry : listing.entries) {
    if (entry.is_link()) {
      snprintf(line, sizeof line, "link - %12s  ", "-");
      out += line + time_column(entry) + printable(entry.name) + " -> " + printable(entry.target) + "\n";
    } else {
      snprintf(line, sizeof line, "file %c %12" PRIu64 "  ", entry.executable() ? 'x' : '-', entry.size);
      out += line + time_column(entry) + printable(entry.name) + "\n";
    }
  }
  const std::string count =
      std::to_string(listing.entries.size()) + (listing.entries.size() == 1 ? " entry" : " entries");
  if (listing.complete) {
    // A block of frames: their number, and their size in all (the index
    // and the pack's record left out).
    const std::string frames = listing.frames.size() > 1
                                   ? std::to_string(listing.frames.size()) + " frames of " +
                                         std::to_string(listing.frame_size) + " bytes in all"
                                   : "a frame of " + std::to_string(listing.frame_size) + " bytes";
    out += count + ", " + std::to_string(listing.stream_size) + " bytes of entry stream in " + frames + " (" +
           ratio_text(listing.stream_size, listing.frame_size) + ":1), packed by morvax " +
           made_with_version(listing.pack_record) + " at level " + made_with_level(listing.pack_record) +
           (listing.architecture.empty() ? "" : ", in a launcher for " + listing.architecture) + "\n";
  } else {
    out += count + " read whole, " + std::to_string(listing.stream_size) +
           " bytes of entry stream, before the block fails\n";
  }
  if (!listing.frames.empty()) {
    out += "the frames, which a launch decodes on as many cores:\n";
    for (size_t i = 0; i < listing.frames.size(); i++) {
      const Listing::Frame& frame = listing.frames[i];
      out += "frame " + std::to_string(i + 1) + ": " + std::to_string(frame.stream_size) +
             " bytes of entry stream from byte " + std::to_string(frame.stream_offset) + " in " +
             std::to_string(frame.length) + " bytes at byte " + std::to_string(frame.block_offset) + " of the block, " +
             frame.start + "\n";
    }
  }
  return out;
}

// One line of ASCII: other characters as \uXXXX escapes, what is not valid
// UTF-8 as U+FFFD (the exact bytes are in the "_hex" fields).
std::string json_of(const Listing& listing) {
  Json document = Json::object();
  Json entries = Json::array();
  for (const ListedEntry& entry : listing.entries) {
    Json item = Json::object();
    add_text_field(&item, "name", entry.name);
    if (entry.is_link()) {
      item["kind"] = "link";
      add_text_field(&item, "target", entry.target);
    } else {
      item["kind"] = "file";
      item["executable"] = entry.executable();
      item["size"] = entry.size;
      if (entry.timed) {
        item["mtime"] = time_text(entry.seconds, entry.nanoseconds);
        item["mtime_seconds"] = entry.seconds;
        item["mtime_nanoseconds"] = entry.nanoseconds;
      }
    }
    entries.push_back(std::move(item));
  }
  document["entries"] = std::move(entries);
  document["count"] = listing.entries.size();
  document["stream_size"] = listing.stream_size;
  document["frame_size"] = listing.frame_size;
  // Two decimals, as the text output shows it.
  document["ratio"] = std::round(ratio_of(listing.stream_size, listing.frame_size) * 100) / 100;
  Json frames = Json::array();
  for (const Listing::Frame& frame : listing.frames) {
    frames.push_back({{"block_offset", frame.block_offset},
                      {"length", frame.length},
                      {"stream_offset", frame.stream_offset},
                      {"stream_size", frame.stream_size},
                      {"entry", frame.entry},
                      {"content_offset", frame.content_offset}});
  }
  document["frames"] = std::move(frames);
  document["times"] = listing.times;
  document["in_launcher"] = listing.in_launcher;
  if (listing.in_launcher) {
    Json launcher = Json::object();
    for (LauncherField& field : launcher_fields(listing.launcher)) launcher[field.key] = std::move(field.json);
    document["launcher"] = std::move(launcher);
  }
  document["architecture"] = listing.architecture.empty() ? Json(nullptr) : Json(listing.architecture);
  // The program a launch runs: the first entry.
  document["main"] = listing.entries.empty() ? Json(nullptr) : Json(listing.entries[0].name);
  // How pack made the block: null where it does not say.
  const PackRecord& record = listing.pack_record;
  document["morvax_version"] = record.found && !record.version.empty() ? Json(record.version) : Json(nullptr);
  document["level"] = record.found && record.level != 0 ? Json(record.level) : Json(nullptr);
  document["complete"] = listing.complete;
  if (!listing.complete) {
    add_text_field(&document, "error", listing.error);
    document["error_entry"] = listing.position.entry;
    document["error_offset"] = listing.position.offset;
  }
  return document.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace

bool list_payload(const std::string& path, bool json) {
  BlockFile file(path);
  const uint64_t length = file.size();
  Listing listing;
  listing.in_launcher = file.in_launcher();
  if (listing.in_launcher) {
    listing.launcher = file.launcher();
    const LauncherArchitecture* architecture = launcher_architecture_of_file(path);
    listing.architecture = architecture != nullptr ? architecture->name : "unknown";
  }
  listing.pack_record = find_pack_record(file.block(), length);
  listing.frame_size =
      length >= payload_header_size + payload_trailer_size ? length - payload_header_size - payload_trailer_size : 0;
  listing.frames = frames_of(file);
  if (!listing.frames.empty()) {
    listing.frame_size = 0;
    for (const Listing::Frame& frame : listing.frames) listing.frame_size += frame.length;
  }
  // A launch checks the digest before it reads anything; so does the list.
  std::string damage = file.damage();
  if (damage.empty()) {
    // Entry paths in the launcher's messages are then "./<name>".
    BlockReading reading = read_entries_as_launcher(file, ".", "list '" + path + "'");
    listing.complete = reading.outcome.succeeded;
    listing.times = reading.times;
    listing.position = reading.outcome.position;
    listing.error = reading.outcome.message.substr(0, reading.outcome.message.find('\n'));
    // The stream ends with the terminator's byte.
    listing.stream_size = reading.outcome.position.offset + (reading.outcome.succeeded ? 1 : 0);
    // An entry that the tree built so far makes the unpacker refuse ends
    // the listing as the reader's own failures do.
    UnpackModel model(".");
    for (ListedEntry& entry : reading.entries) {
      if (auto refusal = model.add(entry.name, entry.is_link(), entry.executable(), entry.target, entry.position)) {
        listing.complete = false;
        listing.error = refusal->message;
        listing.position = refusal->position;
        listing.stream_size = refusal->position.offset;
        break;
      }
      listing.entries.push_back(std::move(entry));
    }
    // So does a record of the times table that a launch fails at.
    bool entries_whole = listing.entries.size() == reading.entries.size();
    for (size_t i = 0; entries_whole && i < reading.time_records.size(); i++) {
      if (auto refusal = model.time_record(reading.time_records[i].name, reading.outcome.position)) {
        listing.complete = false;
        listing.error = refusal->message;
        listing.position = refusal->position;
        break;
      }
    }
  } else {
    listing.error = damage;
  }
  write_standard_output(json ? json_of(listing) : text_of(listing));
  if (!listing.complete) {
    // The launcher's messages show names with \xNN escapes already.
    // Before the first entry only the header can have failed.
    std::string where = listing.position.entry == 0 ? "" : " (" + describe_position(listing.position) + ")";
    fprintf(stderr, "morvax: error: '%s' is damaged: %s%s\n", path.c_str(), listing.error.c_str(), where.c_str());
  }
  return listing.complete;
}
