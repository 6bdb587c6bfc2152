/*
 * Builds launcher payloads, runs programs under controlled conditions and watches the file system
 * for the launcher tests. Entries are encoded by EntryStream, compressed into a zstd frame by
 * FrameWriter, wrapped by make_block and turned into a launcher by build_launcher, which runs the
 * morvax executable. Process forks a child with chosen arguments, environment, umask, descriptors
 * and signal state; wait must then be called to collect its output and status, or the destructor
 * kills and reaps it. The wait_* helpers poll until a condition holds or hang_guard has passed,
 * and probe_launcher builds its launcher once per test program into a static scratch directory.
 */
#include "tests/support/launcher_harness.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_architecture.h"

// Read by environment_with, which copies the runner's own environment into each child's.
extern char** environ;

namespace harness {

namespace fs = std::filesystem;

// Least significant byte first: 0x0102 becomes the bytes 02 01 followed by six zeros.
std::string u64_le(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A xorshift generator, so the same seed always yields the same bytes; each byte is bits 24 to 31
// of the state. The +1 keeps seed 0 from a zero state, which xorshift would never leave.
std::string noise(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
  for (size_t i = 0; i < size; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// An entry is its name, a NUL, one flags byte, the data size as 8 little-endian bytes, then the
// data. For example, file("a", "xy", 1) appends 13 bytes.
EntryStream& EntryStream::file(const std::string& name, const std::string& data, unsigned char flags) {
  bytes += name;
  bytes += '\0';
  bytes += static_cast<char>(flags);
  bytes += u64_le(data.size());
  bytes += data;
  return *this;
}

// A link carries no size: name, NUL, flags, target, NUL.
EntryStream& EntryStream::link(const std::string& name, const std::string& target, unsigned char flags) {
  bytes += name;
  bytes += '\0';
  bytes += static_cast<char>(flags);
  bytes += target;
  bytes += '\0';
  return *this;
}

// Appends the bytes as they are, with none of the framing above.
EntryStream& EntryStream::raw(const std::string& more) {
  bytes += more;
  return *this;
}

// Appends one NUL after the last entry and leaves bytes unchanged, so more entries can still be
// added.
std::string EntryStream::terminated() const { return bytes + std::string(1, '\0'); }

// Content size and checksum are kept out of the frame header.
FrameWriter::FrameWriter(int level, int window_log) : context_(ZSTD_createCCtx()) {
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 0);
}

FrameWriter::~FrameWriter() { ZSTD_freeCCtx(context_); }

// Streamed, so that the compressor never learns the size and keeps the
// window asked for, as payloads as produced have it.
void FrameWriter::feed(const std::string& piece, int directive) {
  // With ZSTD_e_continue the loop stops once all the input has been consumed; with ZSTD_e_end it
  // runs until zstd reports nothing left to flush, which completes the frame.
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input = {piece.data(), piece.size(), 0};
  for (;;) {
    ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
    size_t remaining = ZSTD_compressStream2(context_, &output, &input, static_cast<ZSTD_EndDirective>(directive));
    if (ZSTD_isError(remaining)) throw std::runtime_error(ZSTD_getErrorName(remaining));
    frame_.append(buffer.data(), output.pos);
    if (directive == ZSTD_e_continue ? input.pos == input.size : remaining == 0) break;
  }
}

void FrameWriter::add(const std::string& piece) { feed(piece, ZSTD_e_continue); }

// Moves the frame out, so call it once, after the last add.
std::string FrameWriter::finish() {
  feed("", ZSTD_e_end);
  return std::move(frame_);
}

std::string compress_frame(const std::string& content, int level, int window_log) {
  FrameWriter writer(level, window_log);
  writer.add(content);
  return writer.finish();
}

// The block is the three-byte marker, the frame, then the length of marker plus frame as 8
// little-endian bytes: a 100-byte frame gives a 111-byte block ending in 103.
std::string make_block(const std::string& frame) { return "VOQ" + frame + u64_le(3 + frame.size()); }

std::string block_of(const EntryStream& stream) { return make_block(compress_frame(stream.terminated())); }

// Falls back to /tmp when TMPDIR is unset or empty; mkdtemp replaces the X's and creates the
// directory with mode 0700.
ScratchDirectory::ScratchDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/morvax-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

ScratchDirectory::~ScratchDirectory() {
  // Tests may leave read-only directories behind; make them removable.
  std::error_code error;
  // An error stops the walk without throwing, and remove_all takes an error code, so the
  // destructor never throws. Each directory is chmodded when it is visited, before the iterator
  // descends into it, so its contents can be listed.
  for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, error);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  {
    // The inner scope closes the stream before chmod, so a read-only mode cannot block the write
    // itself.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  chmod(path.c_str(), mode);
}

// lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_below(const std::string& root) {
  std::vector<std::string> names;
  // Paths relative to root, which must have no trailing slash for substr to drop exactly the
  // separator.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().string().substr(root.size() + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets both access and modification times to now minus seconds; with AT_SYMLINK_NOFOLLOW a link
// itself is aged, not its target.
void age(const std::string& path, int seconds) {
  struct timespec then[2];
  clock_gettime(CLOCK_REALTIME, &then[0]);
  then[0].tv_sec -= seconds;
  then[1] = then[0];
  if (utimensat(AT_FDCWD, path.c_str(), then, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("cannot age " + path);
}

std::string regex_quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // $& is the whole match, so each special character gets a backslash: "a.b" becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

std::string morvax_executable() { return MORVAX_EXECUTABLE; }
std::string probe_executable() { return testing_aarch64() ? MORVAX_AARCH64_PROBE_EXECUTABLE : MORVAX_PROBE_EXECUTABLE; }
std::string static_probe_executable() {
  return testing_aarch64() ? MORVAX_AARCH64_PROBE_EXECUTABLE : MORVAX_STATIC_PROBE_EXECUTABLE;
}

// Writes the block to name.payload beside the launcher, then runs "morvax build <payload> -o
// <launcher>" with the build options. An error from the build throws with its stderr.
std::string build_launcher(const std::string& block, const std::string& directory, const std::string& name,
                           const std::vector<std::string>& build_options) {
  std::string payload = directory + "/" + name + ".payload";
  std::string launcher = directory + "/" + name;
  write_file(payload, block);
  RunOptions options;
  options.arguments = {"build", payload, "-o", launcher};
  options.arguments.insert(options.arguments.end(), build_options.begin(), build_options.end());
  // A script's launcher is the build machine's unless asked for.
  if (std::find(build_options.begin(), build_options.end(), "--arch") == build_options.end()) {
    std::vector<std::string> architecture = architecture_options();
    options.arguments.insert(options.arguments.end(), architecture.begin(), architecture.end());
  }
  RunResult result = run(morvax_executable(), options);
  if (result.status != 0) throw std::runtime_error("morvax build failed: " + result.err);
  return launcher;
}

namespace {

// Drops every inherited entry whose name appears in changes, then adds those with a value, so a
// nullopt removes a variable. With {"TMPDIR": "/x", "HOME": nullopt}, HOME disappears and
// TMPDIR=/x is appended.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

// The pointers point into texts, which must outlive the result and not be resized; the trailing
// nullptr ends the array as execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// argv0 defaults to the program path. Argument and environment arrays are built before fork, so
// the child only has to redirect, set signal state and exec.
Process::Process(const std::string& program, const RunOptions& options) {
  std::vector<std::string> argument_texts = {options.argv0.value_or(program)};
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = environment_with(options.env);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<char*> envp = pointers(environment);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC closes the original pipe ends at exec; the copies dup2 makes on 0, 1 and 2 do not
  // carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    umask(options.umask);
    // Nor its descriptors: every launch starts with the same three, however
    // the test runner was started (a before_exec may add its own).
    close_range(STDERR_FILENO + 1, ~0U, 0);
    // The test runner's own signal state must not leak into the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // These five are always reset. With start_signals every catchable signal is reset too, the
    // listed ones ignored, and the blocked list replaces the empty mask.
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(s, SIG_DFL);
    if (options.start_signals) {
      for (int s = 1; s < NSIG; s++) {
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
      }
      for (int s : options.start_signals->ignored) ::signal(s, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      for (int s : options.start_signals->blocked) sigaddset(&blocked, s);
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
    }
    // Runs after the signal setup; callers use it to attach a terminal, chdir or drop privileges,
    // and exit with 125 when that fails. 127 means execve itself failed.
    if (options.before_exec) options.before_exec();
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    (void)ignored;
  }
  // Closing the write end gives the child end of file after stdin_text.
  close(in_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

Process::~Process() {
  // A child never waited for is killed and reaped, so no test leaves a process or zombie behind.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Process::signal(int signal_number) const { kill(pid_, signal_number); }

// Reads both pipes until both reach end of file, and only then reaps. Polling both keeps a child
// that fills one pipe from stalling while the other is being read. A descendant still holding a
// pipe keeps wait from returning.
RunResult Process::wait() {
  RunResult result;
  struct pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i].fd = -1;
        open_streams--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // A death by signal is mapped as a shell would report it: SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  drop_emulator_lines(&result.err);
  return result;
}

// Returns the file offset of the last PT_LOAD program header, or 0 when the bytes are too short to
// hold an ELF header or no PT_LOAD is found. A header that would reach past the end stops the
// scan.
uint64_t payload_segment_offset(const std::string& launcher_bytes) {
  Elf64_Ehdr header;
  if (launcher_bytes.size() < sizeof header) return 0;
  memcpy(&header, launcher_bytes.data(), sizeof header);
  uint64_t offset = 0;
  for (int i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program;
    if (header.e_phoff + (i + 1) * sizeof program > launcher_bytes.size()) break;
    memcpy(&program, launcher_bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
    if (program.p_type == PT_LOAD) offset = program.p_offset;
  }
  return offset;
}

// On failure errno is kept in error and path is cleared, so the destructor does not unmount; the
// created directory stays.
TmpfsMount::TmpfsMount(const std::string& where, unsigned long flags, const std::string& options) : path(where) {
  std::filesystem::create_directories(path);
  if (mount("morvax-test", path.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    error = errno;
    path.clear();
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts even while something below is still in use.
  if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
}

std::function<void()> as_user(uid_t user) {
  return [user] {
    // Supplementary groups are cleared and the group set before the user, since after setuid the
    // process may no longer change either. The group id is the same number as user.
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(125);
  };
}

RunResult run(const std::string& program, const RunOptions& options) {
  Process process(program, options);
  return process.wait();
}

RunResult shell(const std::string& command) {
  RunOptions options;
  options.arguments = {"-c", command};
  return run("/bin/sh", options);
}

// Copies the directory holding the script into $MORVAX_TEST_COPY, which Sandbox::launch sets.
std::string copy_tree_script() { return "#!/bin/sh\nexec cp -a \"$(dirname \"$0\")/.\" \"$MORVAX_TEST_COPY\"\n"; }

std::string tree_listing(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> lines;  // name, line
  auto describe = [&](const std::string& path, const std::string& name) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
    char mode[8];
    // Four octal digits, so setuid, setgid and sticky bits show. Symlinks get no mode.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    if (S_ISLNK(status.st_mode)) {
      lines.emplace_back(name, "link " + name + " -> " + fs::read_symlink(path).string());
    } else if (S_ISDIR(status.st_mode)) {
      lines.emplace_back(name, std::string(mode) + " dir " + name);
    } else {
      lines.emplace_back(name, std::string(mode) + " file " + std::to_string(status.st_size) + " " + name);
    }
  };
  // The root is listed as "."; lines are sorted by name, giving for example "0755 dir bin" before
  // "0644 file 12 bin/x".
  describe(root, ".");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().string();
    describe(path, path.substr(root.size() + 1));
  }
  std::sort(lines.begin(), lines.end());
  std::string listing;
  for (const auto& line : lines) listing += line.second + "\n";
  return listing;
}

// Only names starting with "onefile_", unsorted; a directory that cannot be opened gives an empty
// list.
std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (struct dirent* entry = readdir(listing)) {
    if (strncmp(entry->d_name, "onefile_", 8) == 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

// tmp is created with mode 0700; copy is only a path here.
Sandbox::Sandbox() : tmp(scratch / "tmp"), copy(scratch / "copy") {
  if (mkdir(tmp.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + tmp);
}

std::string Sandbox::launcher(const std::string& block, const std::string& name,
                              const std::vector<std::string>& build_options) const {
  return build_launcher(block, scratch.path(), name, build_options);
}

RunResult Sandbox::launch(const std::string& launcher, RunOptions options) const {
  require_tested_architecture(launcher);
  // emplace keeps any TMPDIR or MORVAX_TEST_COPY the caller already set.
  options.env.emplace("TMPDIR", tmp);
  options.env.emplace("MORVAX_TEST_COPY", copy);
  return run(launcher, options);
}

std::vector<std::string> Sandbox::tmp_contents() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp)) names.push_back(entry.path().filename().string());
  return names;
}

RunResult morvax(const std::vector<std::string>& arguments) {
  RunOptions options;
  options.arguments = arguments;
  return run(morvax_executable(), options);
}

std::string probe_program() { return read_file(probe_executable()); }

// Built on the first call, then shared by every test in the program.
const std::string& probe_launcher() {
  static ScratchDirectory directory;  // removed when the test program ends
  static const std::string launcher =
      build_launcher(block_of(EntryStream().file("app", probe_program(), 1)), directory.path(), "probe-app");
  return launcher;
}

RunOptions in_tmpdir(const ScratchDirectory& tmpdir, std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.env["TMPDIR"] = tmpdir.path();
  return options;
}

// Three kinds of line: one starting "Sig" is split at its colon with leading blanks dropped, so
// "SigBlk:\t0000000000000002" maps SigBlk to the digits; "unset NAME" is kept whole with an empty
// value; any other is split at its first '='.
std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> report;
  for (const std::string& line : lines_of(read_file(path))) {
    if (line.rfind("Sig", 0) == 0) {
      size_t colon = line.find(':');
      report[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
    } else if (line.rfind("unset ", 0) == 0) {
      report[line] = "";
    } else {
      size_t equals = line.find('=');
      report[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return report;
}

// Signal n sets bit n-1, the layout of the Sig lines read_report keeps: {SIGHUP, SIGINT} gives
// 0x3.
uint64_t mask_of(const std::vector<int>& signals) {
  uint64_t mask = 0;
  for (int signal_number : signals) mask |= uint64_t{1} << (signal_number - 1);
  return mask;
}

// Checks every half millisecond; returns false only once hang_guard has passed with the condition
// still false.
bool wait_until(const std::function<bool()>& condition) {
  const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + hang_guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

bool wait_for_file(const std::string& path) {
  return wait_until([&] { return exists(path); });
}

bool wait_for_removal(const std::string& path) {
  return wait_until([&] { return !exists(path); });
}

// Only the first leftover directory is checked; returns an empty string if the entry never
// appeared within hang_guard.
std::string wait_for_entry(const ScratchDirectory& tmpdir, const std::string& name) {
  std::string found;
  wait_until([&] {
    std::vector<std::string> names = leftovers(tmpdir.path());
    if (!names.empty() && exists(tmpdir / names[0] + "/" + name)) found = tmpdir / names[0];
    return !found.empty();
  });
  return found;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> options_in_help(const std::string& command) {
  std::set<std::string> options;
  // Matches help lines indented by two spaces, such as "  -o, --output FILE", and keeps the long
  // name, here "--output".
  const std::regex option_line("^  (-[a-z], )?(--[a-z0-9-]+)");
  for (const std::string& line : lines_of(morvax({"help", command}).out)) {
    std::smatch match;
    if (std::regex_search(line, match, option_line)) options.insert(match[2]);
  }
  return options;
}

}  // namespace harness
