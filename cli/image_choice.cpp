#include "cli/image_choice.h"

#include "cli/morvax_config.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "cli/common.h"
#include "cli/launch_check.h"
#include "cli/unpack_model.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"

namespace fs = std::filesystem;

namespace {

// What the child that reads the first entry finds, in memory it shares
// with the command.
struct FirstEntryHead {
  bool found;     // an entry that is a regular file
  char name[entry_name_capacity];
  uint64_t length;  // of bytes
  unsigned char bytes[64];
};

// The launcher's reader from the block's header to the first bytes of its
// first entry: an ELF file's identification is in its first 20.
void read_first_entry_head(const unsigned char* block, uint64_t size, FirstEntryHead* head) {
  check_payload_header(block, size);
  set_payload_input(block + payload_header_size, size - payload_header_size, false);
  start_payload_reader();
  read_entry_text(false);
  if (entry_name[0] == '\0') _exit(0);
  memcpy(head->name, entry_name, sizeof head->name);
  unsigned char flags;
  read_payload_byte(&flags);
  if ((flags & entry_flag_symlink) != 0) _exit(0);
  unsigned char size_bytes[8];
  read_payload_bytes(size_bytes, sizeof size_bytes);
  uint64_t content_size = decode_u64_le(size_bytes);
  head->length = content_size < sizeof head->bytes ? content_size : sizeof head->bytes;
  read_payload_bytes(head->bytes, static_cast<size_t>(head->length));
  head->found = true;
  _exit(0);
}

// The image names of this build (MORVAX_LAUNCHER_IMAGES), ':'-separated.
std::vector<std::string> launcher_image_names() {
  std::vector<std::string> names;
  std::string list = MORVAX_LAUNCHER_IMAGE_NAMES;
  size_t start = 0;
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
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return nullptr;
  unsigned char bytes[EI_NIDENT + 4];
  ssize_t got = pread(file, bytes, sizeof bytes, 0);
  close(file);
  ElfIdentity identity;
  if (got != static_cast<ssize_t>(sizeof bytes) || !read_elf_identity(bytes, sizeof bytes, &identity)) return nullptr;
  return launcher_architecture_of(identity);
}

const LauncherArchitecture& choose_launcher_architecture(const std::string& payload_path,
                                                         const std::string& requested) {
  const LauncherArchitecture* chosen = &build_machine_architecture();
  if (!requested.empty()) {
    chosen = launcher_architecture_named(requested);
    if (chosen == nullptr) {
      throw Failure("there is no launcher for the architecture '" + requested + "' (there are for " +
                    launcher_architecture_names() + ")");
    }
  }

  // Only a block that can be read as far as the first entry's first bytes
  // tells: an unchecked one may be anything at all.
  FirstEntryHead found{};
  void* shared = mmap(nullptr, sizeof(FirstEntryHead), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail_errno("couldn't read '" + payload_path + "'");
  FirstEntryHead* head = new (shared) FirstEntryHead{};
  try {
    BlockFile file(payload_path);
    const unsigned char* block = file.block();
    const uint64_t size = file.size();
    run_launcher_reader([&](EntryStreamPosition*) { read_first_entry_head(block, size, head); },
                        "read the first entry of '" + payload_path + "'");
    found = *head;
  } catch (const Failure&) {
  }
  munmap(shared, sizeof(FirstEntryHead));

  ElfIdentity identity;
  if (!found.found || !read_elf_identity(found.bytes, static_cast<size_t>(found.length), &identity)) return *chosen;
  // The name as the check's messages show it: it may hold any byte.
  const std::string main = "the main program '" + launcher_escaped(found.name) + "'";
  const LauncherArchitecture* needed = launcher_architecture_of(identity);
  if (needed == nullptr) {
    throw Failure(main + " is an ELF file for " + elf_machine_description(identity) +
                  ", which no launcher runs (morvax makes launchers for " + launcher_architecture_names() + ")");
  }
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
