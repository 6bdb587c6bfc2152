#include "cli/build.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli/common.h"
#include "cli/morvax_config.h"
#include "payload/format.h"
#include "payload_data/payload_assembly.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The launcher archive lies beside the morvax executable in a build tree,
// or in ../lib/morvax below an installation prefix.
std::string find_launcher_library() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("couldn't find the morvax executable: " + error.message());
  const fs::path candidates[] = {
      self.parent_path() / "libmorvax_launcher.a",
      self.parent_path().parent_path() / "lib" / "morvax" / "libmorvax_launcher.a",
  };
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  throw Failure("couldn't find libmorvax_launcher.a beside '" + self.string() + "' or in ../lib/morvax");
}

// $CXX may carry options after the program ("g++ -m64"); it is split on
// white space and run directly, never through a shell.
std::vector<std::string> compiler_command() {
  const char* variable = getenv("CXX");
  std::string text = variable != nullptr && variable[0] != '\0' ? variable : "c++";
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) words.push_back("c++");
  return words;
}

void run(const std::vector<std::string>& command) {
  std::vector<char*> arguments;
  for (const std::string& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  pid_t pid;
  int error = posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ);
  if (error != 0) throw Failure("couldn't run the compiler '" + command[0] + "': " + strerror(error));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_errno("couldn't wait for the compiler");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure("the compiler '" + command[0] + "' failed to link the launcher");
  }
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                          "/morvax-build-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) fail_errno("couldn't create a directory for '" + pattern + "'");
    path_ = name.data();
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
}

void build_launcher(const BuildOptions& options) {
  std::string output_path = resolve_output(options.output);
  if (options.verify) verify_payload_block(options.payload);
  std::error_code error;
  fs::path block = fs::absolute(options.payload, error);
  if (error || !fs::is_regular_file(block, error)) throw Failure("couldn't read payload '" + options.payload + "'");
  std::string library = find_launcher_library();

  ScratchDirectory scratch;
  std::string assembly = scratch.path() + "/payload.s";
  {
    std::ofstream out(assembly, std::ios::binary);
    out << payload_assembly(block.string());
    if (!out.flush()) throw Failure("couldn't write '" + assembly + "'");
  }

  TemporaryFile linked(temporary_name_beside(output_path, "morvax-build"));
  std::vector<std::string> command = compiler_command();
  command.push_back("-o");
  command.push_back(linked.path());
  command.insert(command.end(), {"-x", "assembler", assembly, "-x", "none", library, MORVAX_ZSTD_STATIC_LIBRARY});
  std::istringstream flags(MORVAX_LAUNCHER_LINK_FLAGS);
  for (std::string flag; flags >> flag;) command.push_back(flag);
  run(command);
  linked.commit(output_path);
}
