// Test harness: payloads made byte by byte, launchers built from them with
// the real `morvax build`, and processes run in a scratch TMPDIR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

namespace harness {

// An entry stream written by hand, so tests can make any payload at all.
struct EntryStream {
  std::string bytes;

  EntryStream& file(const std::string& name, const std::string& data, unsigned char flags = 0);
  EntryStream& link(const std::string& name, const std::string& target, unsigned char flags = 2);
  EntryStream& raw(const std::string& more);
  // The stream with its terminator.
  std::string terminated() const;
};

std::string u64_le(uint64_t value);

// Bytes that zstd can barely compress, the same for the same seed: a
// payload of them is large and takes a while to unpack.
std::string noise(size_t size, uint64_t seed);

// One zstd frame as payloads carry it, no content size, no checksum,
// compressed as a stream: content fed piece by piece is never held whole,
// so a test can make a frame of gigabytes.
class FrameWriter {
 public:
  explicit FrameWriter(int level = 3, int window_log = 27);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  void add(const std::string& piece);
  // Ends the frame and returns it; nothing may be added after.
  std::string finish();

 private:
  void feed(const std::string& piece, int directive);
  ::ZSTD_CCtx_s* context_;
  std::string frame_;
};

// The frame of content, by FrameWriter.
std::string compress_frame(const std::string& content, int level = 3, int window_log = 27);
// "VOQ", the frame, the trailer.
std::string make_block(const std::string& frame);
std::string block_of(const EntryStream& stream);

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);  // lstat succeeds
// The names in directory, sorted.
std::vector<std::string> names_in(const std::string& directory);
// Every name below root relative to it, sorted.
std::vector<std::string> names_below(const std::string& root);
// Sets the access and modification times of path (not following a link)
// to seconds ago.
void age(const std::string& path, int seconds);
// text with the characters that a regular expression gives a meaning
// escaped, so that it matches itself.
std::string regex_quote(const std::string& text);

std::string morvax_executable();
// The program the tests pack as an application (see probe.c), for the
// architecture under test (test_architecture.h).
std::string probe_executable();
// The same linked statically (empty where the build has none).
std::string static_probe_executable();

// Writes block to directory/name.payload and builds directory/name around it
// with `morvax build` and build_options (and `--arch` for the architecture
// under test unless they name one); returns the launcher's path. The block
// is checked as build checks what users ship, and the launcher carries the
// entry stream's size and count that the check found; a test whose block
// build refuses (damaged, or made to fail at launch) passes "--no-verify"
// among build_options.
std::string build_launcher(const std::string& block, const std::string& directory, const std::string& name = "app",
                           const std::vector<std::string>& build_options = {});

// The signal state a process is started with: exactly these signals blocked
// and ignored, every other signal at its default action.
struct StartSignals {
  std::vector<int> blocked;
  std::vector<int> ignored;
};

struct RunOptions {
  std::vector<std::string> arguments;                     // after argv[0]
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::optional<std::string> argv0;                       // default: the program path
  mode_t umask = 022;
  std::string stdin_text;                     // fed, then closed
  std::optional<StartSignals> start_signals;  // default: nothing blocked, the
                                              // test runner's ignored signals
  std::function<void()> before_exec;          // run in the new process last
};

struct RunResult {
  int status = -1;  // exit code, or 128 + signal number as a shell reports it
  std::string out;
  std::string err;
};

// A started process with its standard output and error captured.
class Process {
 public:
  Process(const std::string& program, const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int signal_number) const;
  // Reads until both streams close, then reaps the process.
  RunResult wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

RunResult run(const std::string& program, const RunOptions& options = {});

// The file offset of a launcher's payload segment (its last loadable
// segment), read from the program headers of the launcher's bytes.
uint64_t payload_segment_offset(const std::string& launcher_bytes);

// A tmpfs of its own at where (made if missing), mounted with flags and
// options and unmounted at the end (as root); path is empty, and error
// says why, when it could not be mounted.
struct TmpfsMount {
  std::string path;
  int error = 0;
  TmpfsMount(const std::string& where, unsigned long flags, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
};

// A before_exec that makes the new process run as user, in the group of
// the same number and no other (as root: the tests that need a second user
// take any number, no account is needed). A process that could not become
// it exits with 125.
std::function<void()> as_user(uid_t user);

// Runs the morvax command with these arguments.
RunResult morvax(const std::vector<std::string>& arguments);

// Runs a shell command line; returns the exit status and its output.
RunResult shell(const std::string& command);

// A main program for payloads: copies the directory it was unpacked into,
// modes and links as they are, to $MORVAX_TEST_COPY, so that a test can
// look at the unpacked tree after the launcher has removed it.
std::string copy_tree_script();

// One line per object below root, sorted: "<mode> dir <name>",
// "<mode> file <size> <name>" or "link <name> -> <target>"; root itself
// appears as ".".
std::string tree_listing(const std::string& root);

// Names in directory that begin with "onefile_": what a launch left behind.
std::vector<std::string> leftovers(const std::string& directory);

// Everything one end-to-end test needs: a scratch directory holding the
// launchers, a TMPDIR of their own (tmp) and the place copy_tree_script
// copies to (copy).
struct Sandbox {
  ScratchDirectory scratch;
  std::string tmp;
  std::string copy;

  Sandbox();
  // build_launcher into scratch.
  std::string launcher(const std::string& block, const std::string& name = "app",
                       const std::vector<std::string>& build_options = {}) const;
  // Runs with TMPDIR and MORVAX_TEST_COPY set, unless options set them.
  RunResult launch(const std::string& launcher, RunOptions options = {}) const;
  // Entries left in tmp, of any name.
  std::vector<std::string> tmp_contents() const;
};

// The probe's bytes, and a launcher whose only entry is the probe (built
// once per test program): the probe's arguments choose what it does.
std::string probe_program();
const std::string& probe_launcher();

// Options that run with TMPDIR set to tmpdir and these arguments.
RunOptions in_tmpdir(const ScratchDirectory& tmpdir, std::vector<std::string> arguments);

// What the probe's report mode wrote: "key=value" lines, "unset NAME"
// lines (kept as keys with an empty value) and the Sig* lines of its
// status (SigBlk, SigIgn, ... by name).
std::map<std::string, std::string> read_report(const std::string& path);
// A signal mask as /proc shows it: bit n - 1 for signal n.
uint64_t mask_of(const std::vector<int>& signals);

// How long a test waits for what it expects before it gives up: only a
// hang reaches it, never a slow machine. The events tests wait for take
// milliseconds to seconds, also under the sanitizers on a loaded machine;
// it stays below CTest's timeout of a test, so that a hang fails with the
// test's own message.
constexpr std::chrono::minutes hang_guard{5};

// Polls condition until it holds; false when hang_guard passes first.
bool wait_until(const std::function<bool()>& condition);
// Waits for path to appear; false when hang_guard passes first.
bool wait_for_file(const std::string& path);
// Waits for path to be gone; false when hang_guard passes first.
bool wait_for_removal(const std::string& path);

// The target directory of the only launch in tmpdir once it holds name;
// empty when hang_guard passes first.
std::string wait_for_entry(const ScratchDirectory& tmpdir, const std::string& name);

std::vector<std::string> lines_of(const std::string& text);

// The long options `morvax help COMMAND` lists ("  -q, --quiet ...", "  --json").
std::set<std::string> options_in_help(const std::string& command);

}  // namespace harness
