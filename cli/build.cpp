#include "cli/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/common.h"
#include "cli/launch_check.h"
#include "payload/format.h"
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

}  // namespace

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

  TemporaryFile written(temporary_name_beside(output_path, "morvax-build"));
  int output = open(written.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (output < 0) fail_errno("couldn't create '" + written.path() + "'");
  std::string failure = write_launcher_image(image, options.payload, output);
  // The mode of an executable, whatever the umask.
  if (failure.empty() && fchmod(output, 0755) != 0) failure = "couldn't make the launcher executable";
  if (close(output) != 0 && failure.empty()) failure = std::string("couldn't write the launcher: ") + strerror(errno);
  if (!failure.empty()) throw Failure(failure);
  written.commit(output_path);
}
