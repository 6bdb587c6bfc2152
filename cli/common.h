// Shared pieces of the `morvax` command.
#pragma once

#include <stdexcept>
#include <string>

// A failure that ends the command with a one-line message on standard error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "text: strerror(errno)"
[[noreturn]] void fail_errno(const std::string& text);

// Writes all of bytes to the descriptor; throws on failure.
void write_all(int fd, const void* bytes, size_t count, const std::string& path);

// Removes a file on scope exit unless released: no partial output survives
// a failed command.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::string& path() const { return path_; }
  // Renames the file to destination and stops owning it.
  void commit(const std::string& destination);

 private:
  std::string path_;
  bool owned_ = true;
};

// Where output named path goes: path itself, or the regular file that a
// symbolic link at path names. An existing object that is not a regular
// file (a device such as /dev/null, a directory, a FIFO) is refused: the
// output is written beside it and renamed into place, which would replace it.
std::string resolve_output(const std::string& path);

// A fresh name beside path, in the same directory (so a rename can replace
// path atomically).
std::string temporary_name_beside(const std::string& path, const std::string& tag);
