#include "cli/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/common.h"
#include "base/target_directory.h"
#include "cli/launch_check.h"
#include "payload/format.h"
#include "paths/path_template.h"
#include "payload_data/launcher_image.h"

namespace fs = std::filesystem;

namespace {

// The launcher image lies beside the morvax executable in a build tree, or
// in ../lib/morvax below an installation prefix.
std::string find_launcher_image() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("couldn't find the morvax executable: " + error.message());
  const fs::path candidates[] = {
      self.parent_path() / "morvax-launcher",
      self.parent_path().parent_path() / "lib" / "morvax" / "morvax-launcher",
  };
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  throw Failure("couldn't find the launcher image morvax-launcher beside '" + self.string() + "' or in ../lib/morvax");
}

// The output's base name as template text: braces, which would read as a
// placeholder, become "_".
std::string template_literal_of(const std::string& text) {
  std::string literal = text;
  for (char& c : literal) {
    if (c == '{' || c == '}') c = '_';
  }
  return literal;
}

}  // namespace

uint64_t digest_of_file(const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) fail_errno("couldn't read '" + path + "'");
  // Four lanes of 64 bits, each word multiplied in and rotated, then mixed
  // with the length and the tail bytes.
  constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
  constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t lanes[4] = {prime1, prime2, ~prime1, ~prime2};
  auto rotate = [](uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); };
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t total = 0;
  uint64_t tail = 0;
  for (;;) {
    ssize_t got = read(file, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error_number = errno;
      close(file);
      errno = error_number;
      fail_errno("couldn't read '" + path + "'");
    }
    if (got == 0) break;
    size_t count = static_cast<size_t>(got);
    size_t whole = count / 32 * 32;
    for (size_t at = 0; at < whole; at += 32) {
      for (int lane = 0; lane < 4; lane++) {
        uint64_t word;
        memcpy(&word, buffer.data() + at + 8 * lane, 8);
        lanes[lane] = rotate(lanes[lane] ^ (word * prime2), 31) * prime1;
      }
    }
    // Reads come in multiples of 32 but for the last one.
    for (size_t at = whole; at < count; at++) tail = (tail ^ buffer[at]) * prime1;
    total += count;
  }
  close(file);
  uint64_t digest = total * prime1 ^ tail;
  for (uint64_t lane : lanes) digest = rotate(digest ^ (lane * prime2), 27) * prime1 + prime2;
  digest ^= digest >> 33;
  digest *= prime2;
  digest ^= digest >> 29;
  return digest;
}

void verify_payload_block(const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) fail_errno("couldn't read payload '" + path + "'");
  struct stat status;
  unsigned char head[7];
  unsigned char tail[payload_trailer_size];
  bool ok = fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) >= payload_header_size + 4 + payload_trailer_size &&
            pread(file, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
            pread(file, tail, sizeof tail, status.st_size - static_cast<off_t>(sizeof tail)) ==
                static_cast<ssize_t>(sizeof tail);
  close(file);
  if (!ok) throw Failure("'" + path + "' is not a payload block (too short or unreadable)");
  static const unsigned char frame_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
  if (memcmp(head, payload_header, payload_header_size) != 0) {
    throw Failure("'" + path + "' is not a payload block: it does not begin with \"VOQ\"");
  }
  if (memcmp(head + payload_header_size, frame_magic, sizeof frame_magic) != 0) {
    throw Failure("'" + path + "' is not a payload block: no zstd frame follows the header");
  }
  if (decode_u64_le(tail) != static_cast<uint64_t>(status.st_size) - payload_trailer_size) {
    throw Failure("'" + path + "' is not a payload block: its trailer does not match its length (truncated?)");
  }
  check_block_as_launcher(path);
}

void build_launcher(const BuildOptions& options) {
  std::string output_path = resolve_output(options.output);
  if (options.verify) verify_payload_block(options.payload);
  std::error_code error;
  if (!fs::is_regular_file(options.payload, error)) throw Failure("couldn't read payload '" + options.payload + "'");
  std::string image = find_launcher_image();

  std::string target_template = options.target_template;
  if (options.cached) {
    char id[17];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(digest_of_file(options.payload)));
    target_template = "{CACHE_DIR}/morvax/" + template_literal_of(fs::path(output_path).filename().string()) + "-" + id;
  }
  if (!target_template.empty() && !check_path_template(target_template.c_str())) {
    throw Failure("target directory template '" + target_template +
                  "' has an unknown placeholder or an unclosed brace");
  }
  if (target_template.size() >= path_buffer_capacity) {
    throw Failure("target directory template '" + target_template + "' is longer than 4095 characters");
  }
  // A cached launcher runs its program from the kept directory without
  // decoding anything: it needs the program's name beforehand.
  std::string main_entry_name;
  if (!target_template.empty() && !template_is_per_launch(target_template.c_str())) {
    main_entry_name = first_entry_name_as_launcher(options.payload);
  }

  TemporaryFile written(temporary_name_beside(output_path, "morvax-build"));
  int output = open(written.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (output < 0) fail_errno("couldn't create '" + written.path() + "'");
  std::string failure = write_launcher_image(image, options.payload, output, target_template, main_entry_name);
  // The mode of an executable, whatever the umask.
  if (failure.empty() && fchmod(output, 0755) != 0) failure = "couldn't make the launcher executable";
  if (close(output) != 0 && failure.empty()) failure = std::string("couldn't write the launcher: ") + strerror(errno);
  if (!failure.empty()) throw Failure(failure);
  written.commit(output_path);
}
