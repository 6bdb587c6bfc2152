#include "cli/build.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/target_directory.h"
#include "cli/common.h"
#include "cli/image_choice.h"
#include "cli/launch_check.h"
#include "cli/launcher_image.h"
#include "cli/morvax_config.h"
#include "paths/path_template.h"
#include "paths/template_names.h"
#include "payload/format.h"
#include "payload_data/payload_segment.h"

namespace fs = std::filesystem;

namespace {

// The output's base name as template text: braces, which would read as a
// placeholder, become "_".
std::string template_literal_of(const std::string& text) {
  std::string literal = text;
  for (char& c : literal) {
    if (c == '{' || c == '}') c = '_';
  }
  return literal;
}

// A launch's decoder skips skippable frames wherever they stand, before
// the first data frame too: build takes what a launch takes.
bool data_frame_follows_skippable(const unsigned char* bytes, uint64_t size) {
  uint64_t at = payload_header_size;
  while (size - payload_trailer_size - at >= 8) {
    uint32_t magic = static_cast<uint32_t>(decode_u64_le(bytes + at) & 0xffffffffu);
    if ((magic & 0xfffffff0u) != 0x184D2A50u) return magic == 0xFD2FB528u;
    uint64_t length = decode_u64_le(bytes + at) >> 32;
    if (length > size - payload_trailer_size - at - 8) return false;
    at += 8 + length;
  }
  return false;
}

}  // namespace

BlockCheck verify_payload_block(const BlockFile& file, const std::string& path) {
  const unsigned char* bytes = file.block();
  const uint64_t size = file.size();
  if (size < payload_header_size + 4 + payload_trailer_size) {
    throw Failure("'" + path + "' is not a payload block (not a regular file, or too short for one)");
  }
  static const unsigned char frame_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
  if (memcmp(bytes, payload_header, payload_header_size) != 0) {
    throw Failure("'" + path + "' is not a payload block: it does not begin with \"VOQ\"");
  }
  if (memcmp(bytes + payload_header_size, frame_magic, sizeof frame_magic) != 0 &&
      !data_frame_follows_skippable(bytes, size)) {
    throw Failure("'" + path + "' is not a payload block: no zstd frame follows the header");
  }
  if (decode_u64_le(bytes + size - payload_trailer_size) != size - payload_trailer_size) {
    throw Failure("'" + path + "' is not a payload block: its trailer does not match its length (truncated?)");
  }
  return check_block_as_launcher(file, path);
}

void build_launcher(const BuildOptions& options) {
  const std::string& shown_output = options.output_name.empty() ? options.output : options.output_name;
  std::string output_path = resolve_output(options.output);
  require_output_directory(output_path, shown_output);
  const std::string& shown_payload = options.payload_name.empty() ? options.payload : options.payload_name;
  // The payload is opened once and read through one mapping: the check,
  // the digest, the architecture's choice and the copy into the launcher
  // all read the same file, even when a build tool puts another in its
  // place meanwhile (a launcher whose block is not the one its digest
  // names refuses every launch).
  int payload_file = open(options.payload.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (payload_file < 0) fail_errno("couldn't read payload '" + shown_payload + "'");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{payload_file};
  struct stat payload_status;
  if (fstat(payload_file, &payload_status) != 0) fail_errno("couldn't read payload '" + shown_payload + "'");
  if (!S_ISREG(payload_status.st_mode)) {
    if (options.verify) {
      throw Failure("'" + shown_payload + "' is not a payload block (not a regular file, or too short for one)");
    }
    throw Failure("payload '" + shown_payload + "' is not a regular file");
  }
  const BlockFile payload(payload_file, shown_payload);
  BlockCheck check;
  if (options.verify) check = verify_payload_block(payload, shown_payload);
  if (!check.mixed_machines.empty()) fprintf(stderr, "morvax: warning: %s\n", check.mixed_machines.c_str());
  // An unchecked block is read as far as its first entry, if it can be.
  std::optional<FirstEntry> first;
  std::string first_unread;
  if (options.verify) {
    first = check.first;
  } else {
    try {
      first = first_entry_as_launcher(payload, shown_payload);
    } catch (const Failure& failure) {
      first_unread = failure.what();
    }
  }
  std::string image =
      find_launcher_image(choose_launcher_architecture(first ? &*first : nullptr, options.architecture));

  LauncherDescription description;
  description.digest = payload.digest();
  description.entry_count = check.entry_count;
  description.stream_length = check.stream_length;
  description.room_blocks = check.room_blocks;
  description.room_inodes = check.room_inodes;
  if (options.allow_shared_temp) description.flags |= payload_flag_allow_shared_temp;
  for (const auto& [key, value] : options.settings) {
    description.settings.append(key).push_back('\0');
    description.settings.append(value).push_back('\0');
  }
  std::string target_template = options.target_template;
  if (options.cached) {
    char id[17];
    format_digest(description.digest, id);
    target_template = "{CACHE_DIR}/morvax/" + template_literal_of(fs::path(output_path).filename().string()) + "-" + id;
  }
  if (!target_template.empty() && !check_path_template(target_template.c_str())) {
    throw Failure("target directory template '" + target_template +
                  "' has an unknown placeholder or an unclosed brace");
  }
  if (target_template.size() >= path_buffer_capacity) {
    throw Failure("target directory template '" + target_template + "' is longer than 4095 characters");
  }
  // Names of another template's could be the user's own: a sweep takes
  // only directories that carry a launch's mark, which some file systems
  // cannot keep (base/launch_mark.h). A last component with a placeholder
  // whose value the sweep cannot tell sweeps nothing anywhere.
  const char* last_component = template_last_component(target_template.c_str());
  if (!target_template.empty() && template_is_per_launch(target_template.c_str()) &&
      !template_piece_is_sweepable(last_component)) {
    fprintf(stderr,
            "morvax: warning: target directory template '%s': its last component holds a placeholder other than %s, "
            "so the directories of launches killed outright are never removed\n",
            target_template.c_str(), placeholder_names(true, " and ").c_str());
  } else if (!target_template.empty() && template_is_per_launch(target_template.c_str()) &&
             !template_piece_is_built_in(last_component)) {
    fprintf(stderr,
            "morvax: warning: target directory template '%s': on a file system without user extended attributes "
            "(tmpfs before Linux 6.6), the directories of launches killed outright cannot be told from the user's own "
            "there and are never removed (only names of the built-in template are)\n",
            target_template.c_str());
  }
  // A cached launcher runs its program from the kept directory without
  // decoding anything: it needs the program's name beforehand.
  description.target_template = target_template;
  if (!target_template.empty() && !template_is_per_launch(target_template.c_str())) {
    if (!first) throw Failure(first_unread);
    description.main_entry_name = first->name;
    // Cleaners such as systemd-tmpfiles age out what lies there unused: a
    // kept directory then loses its files between launches and is unpacked
    // again.
    if (strncasecmp(target_template.c_str(), "{TEMP}", 6) == 0) {
      fprintf(stderr,
              "morvax: warning: cached directory '%s' lies under {TEMP}, whose cleaners remove what is not used for a "
              "while; it is then unpacked again (choose {CACHE_DIR} to keep it)\n",
              target_template.c_str());
    }
  }

  TemporaryFile written(temporary_name_beside(output_path, "morvax-build"));
  int output = open(written.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (output < 0) fail_errno("couldn't write '" + shown_output + "'");
  std::string failure = write_launcher_image(image, payload_file, payload.size(), output, description);
  // The mode of an executable, whatever the umask.
  if (failure.empty() && fchmod(output, 0755) != 0)
    failure = std::string("couldn't write the launcher: ") + strerror(errno);
  if (close(output) != 0 && failure.empty()) failure = std::string("couldn't write the launcher: ") + strerror(errno);
  // The launcher is the user's output, whatever the temporary file's name.
  const std::string unnamed = "couldn't write the launcher";
  if (failure.rfind(unnamed, 0) == 0)
    failure = "couldn't write '" + shown_output + "'" + failure.substr(unnamed.size());
  if (!failure.empty()) throw Failure(failure);
  written.commit(output_path, shown_output);
}
