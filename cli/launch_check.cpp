#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "cli/launch_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <zstd.h>

#include "base/target_directory.h"
#include "cli/common.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"

namespace {

// Entry paths in the launcher's messages begin with its directory, which
// only a launch names.
constexpr char placeholder_directory[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

std::string where(const EntryStreamPosition& position) {
  return "entry " + std::to_string(position.entry) + ", at byte " + std::to_string(position.offset) +
         " of the entry stream";
}

// In the child: the launcher's steps from the header test to the
// terminator, with nothing created. Its failures end the child through the
// launcher's own failure exit, their message on the pipe.
[[noreturn]] void run_launcher_check(const unsigned char* block, size_t size, EntryStreamPosition* position) {
  memcpy(target_directory, placeholder_directory, sizeof placeholder_directory);
  unpack_checks_only = true;
  check_payload_header(block, size);
  start_payload_reader();
  set_payload_input(block + payload_header_size, size - payload_header_size, false);
  unpack_entry_stream(position);
  _exit(0);
}

}  // namespace

void check_block_as_launcher(const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) fail_errno("couldn't read payload '" + path + "'");
  struct stat status;
  if (fstat(file, &status) != 0) {
    close(file);
    fail_errno("couldn't read payload '" + path + "'");
  }
  Mapping block;
  block.length = static_cast<size_t>(status.st_size);
  block.address = mmap(nullptr, block.length, PROT_READ, MAP_PRIVATE, file, 0);
  close(file);
  if (block.address == MAP_FAILED) fail_errno("couldn't read payload '" + path + "'");
  const unsigned char* bytes = static_cast<const unsigned char*>(block.address);
  const std::string refused = "'" + path + "' would fail at launch: ";

  // The decoder's own limit, named before it is met.
  ZSTD_frameHeader header;
  if (block.length > payload_header_size &&
      ZSTD_getFrameHeader(&header, bytes + payload_header_size, block.length - payload_header_size) == 0 &&
      header.windowSize > (uint64_t{1} << payload_window_log)) {
    throw Failure(refused + "Error, couldn't decode attached data. (" + where({1, 0}) + ": the frame's window is " +
                  std::to_string(header.windowSize >> 20) + " MiB, a launcher decodes with at most " +
                  std::to_string((uint64_t{1} << payload_window_log) >> 20) + " MiB)");
  }

  Mapping shared;
  shared.length = sizeof(EntryStreamPosition);
  shared.address = mmap(nullptr, shared.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared.address == MAP_FAILED) fail_errno("couldn't check '" + path + "'");
  auto* position = new (shared.address) EntryStreamPosition{0, 0};

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("couldn't check '" + path + "'");
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    fail_errno("couldn't check '" + path + "'");
  }
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    run_launcher_check(bytes, block.length, position);
  }
  close(pipe_ends[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    message.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) fail_errno("couldn't check '" + path + "'");
  }
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // A launcher's failure is one line; keep only the first.
  message = message.substr(0, message.find('\n'));
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    if (position->entry == 1) throw Failure(refused + "the entry stream holds no entry, so no program to run");
    return;
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2 && !message.empty()) {
    throw Failure(refused + message + " (" + where(*position) + ")");
  }
  throw Failure("couldn't check '" + path + "': the check ended " +
                (WIFSIGNALED(wait_status) ? "by signal " + std::to_string(WTERMSIG(wait_status))
                                          : "with status " + std::to_string(WEXITSTATUS(wait_status))) +
                (message.empty() ? "" : ": " + message));
}
