#include "cli/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fail_errno(const std::string& text) {
  throw Failure(text + ": " + strerror(errno));
}

void write_all(int fd, const void* bytes, size_t count, const std::string& path) {
  const char* cursor = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = write(fd, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail_errno("couldn't write '" + path + "'");
    cursor += written;
    count -= static_cast<size_t>(written);
  }
}

TemporaryFile::~TemporaryFile() {
  if (owned_) unlink(path_.c_str());
}

void TemporaryFile::commit(const std::string& destination) {
  if (rename(path_.c_str(), destination.c_str()) != 0) fail_errno("couldn't write '" + destination + "'");
  owned_ = false;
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
