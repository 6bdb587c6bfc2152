#include "cli/common.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "paths/path_template.h"

void fail_errno(const std::string& text) { throw Failure(text + ": " + strerror(errno)); }

bool write_fully(int fd, const void* bytes, size_t count) {
  const char* cursor = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = write(fd, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    cursor += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

void write_all(int fd, const void* bytes, size_t count, const std::string& path) {
  if (!write_fully(fd, bytes, count)) fail_errno("couldn't write '" + path + "'");
}

void write_standard_output(std::string_view text) {
  if (!write_fully(STDOUT_FILENO, text.data(), text.size())) fail_errno("couldn't write standard output");
}

namespace {

// The names of the temporary files, for the signal handler, which removes
// those still active. A command makes three at most. A name is copied once
// and stays where it is, never freed nor reused, so that a handler running
// on another thread (the compressor's) never reads freed memory.
constexpr int temporary_slots = 64;
std::atomic<const char*> temporary_names[temporary_slots];
std::atomic<bool> temporary_active[temporary_slots];
std::atomic<int> temporary_count{0};

int register_temporary(const std::string& path) {
  int slot = temporary_count.fetch_add(1);
  // Never reached by the commands.
  if (slot >= temporary_slots) throw Failure("too many temporary files in one command");
  const char* copy = strdup(path.c_str());
  if (copy == nullptr) throw Failure("out of memory");
  temporary_names[slot].store(copy);
  temporary_active[slot].store(true);
  return slot;
}

void forget_temporary(int slot) { temporary_active[slot].store(false); }

// Signals whose default action ends the command; the faults and SIGABRT are
// left alone, as nothing can be trusted after them.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL};

// Async-signal-safe: unlink, sigaction, pthread_sigmask, raise.
void remove_temporaries_and_end(int signal_number) {
  for (int slot = 0; slot < temporary_slots; slot++) {
    const char* name = temporary_names[slot].load();
    if (name != nullptr && temporary_active[slot].load()) unlink(name);
  }
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  // Raised on this thread, where it is blocked while the handler runs.
  raise(signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}

}  // namespace

void remove_temporary_files_on_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_temporaries_and_end;
  sigemptyset(&action.sa_mask);
  // One signal's clean-up is not cut short by another.
  for (int signal_number : ending_signals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : ending_signals) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

TemporaryFile::TemporaryFile(std::string path) : path_(std::move(path)), slot_(register_temporary(path_)) {}

TemporaryFile::~TemporaryFile() {
  if (owned_) {
    unlink(path_.c_str());
    forget_temporary(slot_);
  }
}

void TemporaryFile::commit(const std::string& destination, const std::string& shown_destination) {
  if (rename(path_.c_str(), destination.c_str()) != 0) fail_errno("couldn't write '" + shown_destination + "'");
  owned_ = false;
  forget_temporary(slot_);
}

std::string resolve_output(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return path;
    fail_errno("couldn't write '" + path + "'");
  }
  if (S_ISLNK(status.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr || stat(resolved, &status) != 0 || !S_ISREG(status.st_mode)) {
      free(resolved);
      throw Failure("'" + path + "' is a symbolic link to something that is not a regular file; not replacing it");
    }
    std::string target = resolved;
    free(resolved);
    return target;
  }
  if (!S_ISREG(status.st_mode)) throw Failure("'" + path + "' exists and is not a regular file; not replacing it");
  return path;
}

std::string temporary_name_beside(const std::string& path, const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  return path + "." + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

void require_output_directory(const std::string& path, const std::string& shown) {
  // Made whole, not assigned: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // assigning "." to the parent's string.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string directory = parent.empty() ? std::string(".") : parent;
  struct stat status;
  if (stat(directory.c_str(), &status) != 0)
    fail_errno("couldn't write '" + shown + "': its directory '" + directory + "'");
  if (!S_ISDIR(status.st_mode)) {
    throw Failure("couldn't write '" + shown + "': '" + directory + "' is not a directory");
  }
}

std::string placeholder_names(bool per_launch_only, std::string_view last_separator) {
  std::vector<std::string> names;
  for (size_t i = 0; i < path_placeholder_count; i++) {
    if (!per_launch_only || path_placeholders[i].per_launch)
      names.push_back(std::string("{") + path_placeholders[i].name + "}");
  }
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) text += i + 1 == names.size() ? last_separator : ", ";
    text += names[i];
  }
  return text;
}
