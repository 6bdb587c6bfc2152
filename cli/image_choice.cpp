/*
 * Chooses the launcher image for a pack and finds its file. The architecture comes from --arch, or
 * else from the build machine, and is replaced by the main program's own when its first bytes are
 * an ELF identity. The image file is then searched for under each configured name in two
 * directories, and the first one whose own ELF header maps to that same architecture is kept.
 */
#include "cli/image_choice.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/common.h"
#include "cli/launch_check.h"
#include "cli/morvax_config.h"
#include "cli/unpack_model.h"

namespace fs = std::filesystem;

namespace {

// The image names of this build (MORVAX_LAUNCHER_IMAGES), ':'-separated.
std::vector<std::string> launcher_image_names() {
  std::vector<std::string> names;
  std::string list = MORVAX_LAUNCHER_IMAGE_NAMES;
  size_t start = 0;
  // The `<=` lets the last piece after the final ':' be taken, and empty pieces are skipped:
  // "a::b:" gives a and b, and an empty list gives none.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

const LauncherArchitecture* launcher_architecture_of_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return nullptr;
  unsigned char bytes[EI_NIDENT + 4];
  ssize_t got = pread(file, bytes, sizeof bytes, 0);
  close(file);
  ElfIdentity identity;
  // A file shorter than EI_NIDENT + 4 bytes, or one not read whole, gives nullptr just like one
  // that can't be opened.
  if (got != static_cast<ssize_t>(sizeof bytes) || !read_elf_identity(bytes, sizeof bytes, &identity)) return nullptr;
  return launcher_architecture_of(identity);
}

const LauncherArchitecture& choose_launcher_architecture(const FirstEntry* first, const std::string& requested) {
  const LauncherArchitecture* chosen = &build_machine_architecture();
  if (!requested.empty()) {
    chosen = launcher_architecture_named(requested);
    if (chosen == nullptr) {
      throw Failure("there is no launcher for the architecture '" + requested + "' (there are for " +
                    launcher_architecture_names() + ")");
    }
  }

  ElfIdentity identity;
  // A missing first entry, a link, or one without an ELF identity is not checked, so the build
  // machine's or the requested architecture stands.
  if (first == nullptr || first->is_link ||
      !read_elf_identity(reinterpret_cast<const unsigned char*>(first->head.data()), first->head.size(), &identity)) {
    return *chosen;
  }
  // The name as the check's messages show it: it may hold any byte.
  const std::string main = "the main program '" + launcher_escaped(first->name) + "'";
  const LauncherArchitecture* needed = launcher_architecture_of(identity);
  if (needed == nullptr) {
    throw Failure(main + " is an ELF file for " + elf_machine_description(identity) +
                  ", which no launcher runs (morvax makes launchers for " + launcher_architecture_names() + ")");
  }
  // With --arch a mismatch is refused; without it, the main program's architecture replaces the
  // build machine's.
  if (!requested.empty() && needed != chosen) {
    throw Failure(main + " is for " + needed->name + ", not for " + chosen->name + " as --arch asks");
  }
  return *needed;
}

std::string find_launcher_image(const LauncherArchitecture& architecture) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("couldn't find the morvax executable: " + error.message());
  // Beside the command in a build tree, or in the installation's image
  // directory, which the build configures relative to the command's own.
  const fs::path directories[] = {self.parent_path(),
                                  (self.parent_path() / MORVAX_IMAGE_DIR_FROM_COMMAND).lexically_normal()};
  std::vector<std::string> names = launcher_image_names();
  for (const fs::path& directory : directories) {
    for (const std::string& name : names) {
      fs::path candidate = directory / name;
      // With the error_code overload a failed stat reads as "not a regular file" rather than
      // throwing, and a file of another architecture is passed over.
      if (fs::is_regular_file(candidate, error) && launcher_architecture_of_file(candidate) == &architecture) {
        return candidate.string();
      }
    }
  }
  std::string tried;
  for (const std::string& name : names) tried += (tried.empty() ? "" : ", ") + name;
  throw Failure(std::string("no launcher image for ") + architecture.name + " here: none of " + tried + " beside '" +
                self.string() + "' or in '" + directories[1].string() + "' is one (is this morvax built without it?)");
}
