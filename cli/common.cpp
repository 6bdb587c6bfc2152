#include "cli/common.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

std::string temporary_name_beside(const std::string& path, const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  return path + "." + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}
