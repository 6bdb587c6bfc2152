// Shared pieces of the `morvax` command.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A failure that ends the command with a one-line message on standard error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "text: strerror(errno)"
[[noreturn]] void fail_errno(const std::string& text);

// Writes all of bytes to the descriptor, again after EINTR; false with
// errno (EIO for a write that takes nothing) on failure. Throws nothing:
// the reader's child process (cli/launch_check.h) writes with it too.
bool write_fully(int fd, const void* bytes, size_t count);

// Writes all of bytes to the descriptor; throws on failure.
void write_all(int fd, const void* bytes, size_t count, const std::string& path);

// Writes text to standard output at once; a failed write (a full device, a
// closed pipe whose SIGPIPE is ignored) throws a Failure that says so.
void write_standard_output(std::string_view text);

// From here on, a signal that ends the command (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, ...) first removes every TemporaryFile that
// exists, then ends the command by that signal. Signals ignored when the
// command started stay ignored.
void remove_temporary_files_on_signals();

// Removes a file on scope exit unless committed: no partial output survives
// a failed command, nor one ended by a signal (see above). The name is
// registered before the file is made and forgotten only once it has been
// renamed or removed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::string& path() const { return path_; }
  // Renames the file to destination and stops owning it; a failure names
  // shown_destination, the name the user gave.
  void commit(const std::string& destination, const std::string& shown_destination);

 private:
  std::string path_;
  int slot_;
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

// Throws a Failure naming shown (the output as the user wrote it) unless
// the directory that is to hold path exists and is a directory.
void require_output_directory(const std::string& path, const std::string& shown);

// The path template placeholders in braces, in the order of the launcher's
// table (paths/path_template.h), joined by ", "; with per_launch_only only
// the per-launch ones, and last_separator before the last ("{PID},
// {TIME}, {TIME_US} or {RANDOM}"). A placeholder added to the table is
// named in every message and help text built by it.
std::string placeholder_names(bool per_launch_only, std::string_view last_separator = ", ");
