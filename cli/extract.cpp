#include "cli/extract.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "cli/common.h"
#include "cli/launch_check.h"
#include "launcher/signal_relay.h"
#include "payload/unpack.h"

namespace {

// The absolute path directory will have: its parent, which must exist, made
// absolute, then its last component.
std::string absolute_new_directory(const std::string& directory) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || path == "/") {
    throw Failure("'" + directory + "' cannot be made as a new directory");
  }
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) throw Failure("'" + directory + "' exists; extract makes a new directory");
  if (errno != ENOENT && errno != ENOTDIR) fail_errno("couldn't make '" + directory + "'");
  char* resolved = realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) fail_errno("couldn't make '" + directory + "': its parent '" + parent + "'");
  std::string absolute = resolved;
  free(resolved);
  if (stat(absolute.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw Failure("couldn't make '" + directory + "': its parent '" + parent + "' is not a directory");
  }
  return (absolute == "/" ? "" : absolute) + "/" + leaf;
}

}  // namespace

void extract_payload(const std::string& file, const std::string& directory) {
  BlockFile block_file(file);
  // A launch checks the digest before it reads anything, and makes nothing.
  std::string damage = block_file.damage();
  if (!damage.empty())
    throw Failure("couldn't extract '" + file + "': " + damage + "; '" + directory + "' is not made");
  std::string destination = absolute_new_directory(directory);
  if (destination.size() >= path_buffer_capacity) {
    throw Failure("'" + directory + "' makes a path longer than 4095 characters");
  }
  const unsigned char* bytes = block_file.block();
  const uint64_t length = block_file.size();
  // The launcher's unpacker itself, into destination as its target
  // directory: the same names refused, the same modes, nothing through a
  // link. Its failure exits remove the directory, and a signal received
  // while it unpacks stops it and removes the directory too.
  ReaderOutcome outcome = run_launcher_reader(
      [&](EntryStreamPosition* position) {
        memcpy(target_directory, destination.c_str(), destination.size() + 1);
        install_signal_forwarding();
        permit_target_directory();
        read_block_as_launcher(bytes, length, position);
        if (interrupting_signal != 0) fatal_interrupted();
        finish_unpacking();
        // An empty stream makes no directory; the result is one all the same.
        if (target_directory_descriptor() < 0) (void)create_target_directory_for_unpacking();
      },
      "extract '" + file + "'", true);
  if (outcome.succeeded) return;
  struct stat status;
  const bool left = lstat(destination.c_str(), &status) == 0;
  const std::string what_is_left =
      left ? "; '" + directory + "' is left as it is" : "; nothing of '" + directory + "' is left";
  if (WIFSIGNALED(outcome.wait_status)) {
    // Stopped by a signal: end by it too, as the command that was asked to stop.
    int signal_number = WTERMSIG(outcome.wait_status);
    fprintf(stderr, "morvax: error: extracting '%s' was interrupted by signal %d%s\n", file.c_str(), signal_number,
            what_is_left.c_str());
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    exit(128 + signal_number);
  }
  // Each of the launcher's reports is a line: the failure, then what its
  // removal could not remove, if anything.
  std::string message = outcome.message;
  for (size_t newline; (newline = message.find('\n')) != std::string::npos;) message.replace(newline, 1, "; ");
  throw Failure("couldn't extract '" + file + "': " + message + " (" + describe_position(outcome.position) + ")" +
                what_is_left);
}
