#include "cli/list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/target_directory.h"
#include "cli/common.h"
#include "cli/image_choice.h"
#include "cli/launch_check.h"
#include "payload/format.h"
#include "payload/unpack.h"

namespace {

struct ListedEntry {
  std::string name;
  unsigned char flags = 0;
  uint64_t size = 0;
  std::string target;
  bool is_link() const { return (flags & entry_flag_symlink) != 0; }
  bool executable() const { return !is_link() && (flags & entry_flag_executable) != 0; }
};

// --- In the child: each entry the launcher's reader has read whole goes to
// the record file as name length, name, flags, size, target length, target.

int record_file = -1;

void append_record_bytes(const void* bytes, size_t count) {
  const char* cursor = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = write(record_file, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) _exit(3);
    cursor += written;
    count -= static_cast<size_t>(written);
  }
}

void record_entry(const char* name, unsigned char flags, uint64_t size) {
  uint32_t name_length = static_cast<uint32_t>(strlen(name));
  const char* target = (flags & entry_flag_symlink) ? entry_name : "";
  uint32_t target_length = static_cast<uint32_t>(strlen(target));
  append_record_bytes(&name_length, sizeof name_length);
  append_record_bytes(name, name_length);
  append_record_bytes(&flags, 1);
  append_record_bytes(&size, sizeof size);
  append_record_bytes(&target_length, sizeof target_length);
  append_record_bytes(target, target_length);
}

// --- In the parent.

std::vector<ListedEntry> read_records(int file) {
  std::vector<char> bytes;
  char buffer[65536];
  if (lseek(file, 0, SEEK_SET) != 0) fail_errno("couldn't read the entries back");
  for (;;) {
    ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("couldn't read the entries back");
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  std::vector<ListedEntry> entries;
  size_t at = 0;
  auto take = [&](void* destination, size_t count) {
    if (count > bytes.size() - at) throw Failure("couldn't read the entries back: a record is cut short");
    memcpy(destination, bytes.data() + at, count);
    at += count;
  };
  auto take_text = [&](std::string* text) {
    uint32_t length;
    take(&length, sizeof length);
    text->resize(length);
    take(text->data(), length);
  };
  while (at < bytes.size()) {
    ListedEntry entry;
    take_text(&entry.name);
    take(&entry.flags, 1);
    take(&entry.size, sizeof entry.size);
    take_text(&entry.target);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Printable ASCII stays; a backslash and every other byte become \\ and
// \xNN, so that no name can end a line or drive the terminal, and no two
// names print alike.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// The length of the UTF-8 sequence at text[at], or 0 when it is not a
// valid one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(const std::string& text, size_t at, uint32_t* code_point) {
  unsigned char first = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t value;
  if (first < 0x80) {
    *code_point = first;
    return 1;
  } else if ((first & 0xe0) == 0xc0) {
    length = 2;
    value = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    value = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    value = first & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; i++) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code_point = value;
  return length;
}

void append_json_escape(std::string* out, uint32_t code_point) {
  char escaped[13];
  if (code_point >= 0x10000) {
    uint32_t v = code_point - 0x10000;
    snprintf(escaped, sizeof escaped, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
  } else {
    snprintf(escaped, sizeof escaped, "\\u%04x", code_point);
  }
  *out += escaped;
}

// A JSON string of ASCII alone. Names are bytes: one that is not valid
// UTF-8 has each bad byte shown as U+FFFD, and *exact is set false.
std::string json_string(const std::string& text, bool* exact) {
  std::string out = "\"";
  *exact = true;
  for (size_t at = 0; at < text.size();) {
    uint32_t code_point;
    size_t length = utf8_sequence_length(text, at, &code_point);
    if (length == 0) {
      *exact = false;
      append_json_escape(&out, 0xfffd);
      at++;
      continue;
    }
    at += length;
    if (code_point == '"') {
      out += "\\\"";
    } else if (code_point == '\\') {
      out += "\\\\";
    } else if (code_point >= 0x20 && code_point <= 0x7e) {
      out += static_cast<char>(code_point);
    } else {
      append_json_escape(&out, code_point);
    }
  }
  return out + "\"";
}

std::string hex_of(const std::string& text) {
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

// "key": "text", and "key_hex": "..." when the text is not valid UTF-8.
std::string json_text_field(const char* key, const std::string& text) {
  bool exact;
  std::string field = std::string("\"") + key + "\": " + json_string(text, &exact);
  if (!exact) field += std::string(", \"") + key + "_hex\": \"" + hex_of(text) + "\"";
  return field;
}

std::string ratio_text(uint64_t stream_size, uint64_t frame_size) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", frame_size == 0 ? 0.0 : static_cast<double>(stream_size) / frame_size);
  return text;
}

struct Listing {
  std::vector<ListedEntry> entries;
  bool complete = false;
  std::string error;  // the launcher's message when not complete
  EntryStreamPosition position = {0, 0};
  uint64_t stream_size = 0;  // read so far, or all of it
  uint64_t frame_size = 0;
  bool in_launcher = false;
  std::string architecture;  // a launcher's; empty for a bare block
};

void print_text(const Listing& listing) {
  for (const ListedEntry& entry : listing.entries) {
    if (entry.is_link()) {
      printf("link - %12s  %s -> %s\n", "-", printable(entry.name).c_str(), printable(entry.target).c_str());
    } else {
      printf("file %c %12" PRIu64 "  %s\n", entry.executable() ? 'x' : '-', entry.size, printable(entry.name).c_str());
    }
  }
  if (listing.complete) {
    printf("%zu %s, %" PRIu64 " bytes of entry stream in a frame of %" PRIu64 " bytes (%s:1)%s\n",
           listing.entries.size(), listing.entries.size() == 1 ? "entry" : "entries", listing.stream_size,
           listing.frame_size, ratio_text(listing.stream_size, listing.frame_size).c_str(),
           listing.architecture.empty() ? "" : (", in a launcher for " + listing.architecture).c_str());
  } else {
    printf("%zu %s read whole, %" PRIu64 " bytes of entry stream, before the block fails\n", listing.entries.size(),
           listing.entries.size() == 1 ? "entry" : "entries", listing.stream_size);
  }
}

void print_json(const Listing& listing) {
  std::string out = "{\"entries\": [";
  for (size_t i = 0; i < listing.entries.size(); i++) {
    const ListedEntry& entry = listing.entries[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    out += json_text_field("name", entry.name);
    if (entry.is_link()) {
      out += ", \"kind\": \"link\", " + json_text_field("target", entry.target);
    } else {
      out += std::string(", \"kind\": \"file\", \"executable\": ") + (entry.executable() ? "true" : "false") +
             ", \"size\": " + std::to_string(entry.size);
    }
    out += "}";
  }
  out += listing.entries.empty() ? "],\n" : "\n],\n";
  out += " \"count\": " + std::to_string(listing.entries.size()) + ",\n";
  out += " \"stream_size\": " + std::to_string(listing.stream_size) + ",\n";
  out += " \"frame_size\": " + std::to_string(listing.frame_size) + ",\n";
  out += " \"ratio\": " + ratio_text(listing.stream_size, listing.frame_size) + ",\n";
  out += std::string(" \"in_launcher\": ") + (listing.in_launcher ? "true" : "false") + ",\n";
  out += " \"architecture\": " + (listing.architecture.empty() ? "null" : "\"" + listing.architecture + "\"") + ",\n";
  out += std::string(" \"complete\": ") + (listing.complete ? "true" : "false");
  if (!listing.complete) {
    out += ",\n " + json_text_field("error", listing.error);
    out += ",\n \"error_entry\": " + std::to_string(listing.position.entry);
    out += ",\n \"error_offset\": " + std::to_string(listing.position.offset);
  }
  out += "\n}\n";
  fputs(out.c_str(), stdout);
}

}  // namespace

bool list_payload(const std::string& path, bool json) {
  BlockFile file(path);
  const unsigned char* bytes = file.block();
  const uint64_t length = file.size();

  int records = memfd_create("morvax-list", MFD_CLOEXEC);
  if (records < 0) fail_errno("couldn't list '" + path + "'");
  std::unique_ptr<int, void (*)(int*)> closer(&records, [](int* fd) { close(*fd); });
  ReaderOutcome outcome = run_launcher_reader(
      [&](EntryStreamPosition* position) {
        // Entry paths in the launcher's messages are then "./<name>".
        strcpy(target_directory, ".");
        unpack_checks_only = true;
        record_file = records;
        entry_read_hook = record_entry;
        read_block_as_launcher(bytes, length, position);
      },
      "list '" + path + "'");

  Listing listing;
  listing.entries = read_records(records);
  listing.complete = outcome.succeeded;
  listing.position = outcome.position;
  listing.in_launcher = file.in_launcher();
  if (listing.in_launcher) {
    const LauncherArchitecture* architecture = launcher_architecture_of_file(path);
    listing.architecture = architecture != nullptr ? architecture->name : "unknown";
  }
  // The stream ends with the terminator's byte.
  listing.stream_size = outcome.position.offset + (outcome.succeeded ? 1 : 0);
  listing.frame_size = length >= payload_header_size + payload_trailer_size
                           ? length - payload_header_size - payload_trailer_size
                           : 0;
  if (!listing.complete) {
    listing.error = outcome.message;
    size_t newline = listing.error.find('\n');
    if (newline != std::string::npos) listing.error.resize(newline);
  }
  if (json) {
    print_json(listing);
  } else {
    print_text(listing);
  }
  fflush(stdout);
  if (!listing.complete) {
    // The launcher's messages show names with \xNN escapes already.
    // Before the first entry only the header can have failed.
    std::string where = listing.position.entry == 0 ? "" : " (" + describe_position(listing.position) + ")";
    fprintf(stderr, "morvax: error: '%s' is damaged: %s%s\n", path.c_str(), listing.error.c_str(), where.c_str());
  }
  return listing.complete;
}
