/*
 * Reads /proc/PID/status and /proc/PID/syscall to tell whether a process has ended, sleeps in a
 * nanosleep call or still has a signal pending, and polls these through wait_until so a test acts
 * at a known step. TrappingLaunch starts the probe launcher in trap mode, waits for the probe's
 * ready file, then hands that file to StartedProgram, which opens a pidfd on the process id
 * written there and kills through it when destroyed. Terminal holds a pseudo-terminal master;
 * attach() captures the slave's path for a child to open after setsid, while press and output act
 * on the master. pack_slow_tree makes and packs a tree with a large file of zeros, and
 * interrupt_while_writing_zeros sends SIGTERM while that file is being extracted.
 */
#include "tests/support/signal_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {

namespace {

// The value of a "Key:" line of /proc/PID/status; empty when there is none
// or the process is gone.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind at 0 is a prefix test; the value starts after the colon, past spaces and tabs, so key
    // "State" on "State:\tS (sleeping)" gives "S (sleeping)".
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "";
}

// Whether the process has ended: gone, or a zombie not yet reaped.
bool ended(pid_t pid) {
  std::string state = status_field(pid, "State");
  // An empty state covers a status file that could not be read, as for a reaped or never-started
  // process; 'Z' is a zombie and 'X' a dead task.
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

}  // namespace

std::string signal_name(int signal_number) {
  // sigabbrev_np gives the name without "SIG" ("TERM" for SIGTERM) and null for a number it does
  // not know, which then appears as digits.
  const char* name = sigabbrev_np(signal_number);
  return name != nullptr ? name : std::to_string(signal_number);
}

std::string sent_by(int signal_number, pid_t sender) {
  // SI_USER is the si_code that kill sets, 0 on Linux, so SIGTERM from process 1234 gives "TERM 0
  // 1234".
  return signal_name(signal_number) + " " + std::to_string(SI_USER) + " " + std::to_string(sender);
}

StartedProgram::~StartedProgram() {
  // -1 when follow was never called or pidfd_open failed: then there is nothing to kill.
  if (pidfd_ < 0) return;
  // Through the pidfd the kill reaches the followed process even if its id has since been reused
  // by another.
  syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  struct pollfd gone = {pidfd_, POLLIN, 0};
  // A pidfd becomes readable once its process has exited, so this waits up to 2000 ms for the kill
  // to take effect before the descriptor is closed.
  poll(&gone, 1, 2000);
  close(pidfd_);
}

void StartedProgram::follow(const std::string& ready_file) {
  // The ready file holds the process id as decimal text; stoi throws when it does not start with a
  // number.
  pid_t pid = std::stoi(read_file(ready_file));
  // On failure this stores -1, which leaves the destructor with nothing to do.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

const std::string& kept_probe_launcher() {
  static ScratchDirectory directory;  // removed when the test program ends
  // Built once, on the first call, into the directory above; every later call returns the same
  // path. "{TEMP}" puts the kept tree under whatever TMPDIR the launch runs with.
  static const std::string launcher =
      build_launcher(block_of(EntryStream().file("app", probe_program(), 1)), directory.path(), "probe-kept",
                     {"--target-dir", "{TEMP}/probe-kept"});
  return launcher;
}

TrappingLaunch::TrappingLaunch(const std::vector<std::string>& trap_arguments, RunOptions options, bool own_group,
                               bool kept_tree) {
  if (kept_tree) {
    // This first run unpacks the tree into this object's tmpdir and exits at once, so the trapped
    // launch below finds the tree kept and unpacks nothing.
    RunResult first = run(kept_probe_launcher(), in_tmpdir(tmpdir, {"exit", "0"}));
    if (first.status != 0 || !exists(tmpdir / "probe-kept/app")) {
      throw std::runtime_error("the kept tree's first launch failed: " + first.err);
    }
  }
  // Replaces whatever arguments the caller set: trap mode with the record file comes first.
  options.arguments = {"trap", record};
  // "own-group" must come before "trap": with trap_arguments {"x"} the arguments become
  // {"own-group", "trap", record, "x"}.
  if (own_group) options.arguments.insert(options.arguments.begin(), "own-group");
  options.arguments.insert(options.arguments.end(), trap_arguments.begin(), trap_arguments.end());
  // Both the per-launch directory and the kept tree then land in this object's tmpdir.
  options.env["TMPDIR"] = tmpdir.path();
  // Whatever the test runner ignores, the launcher starts from defaults.
  if (!options.start_signals) options.start_signals = StartSignals{};
  process = std::make_unique<Process>(kept_tree ? kept_probe_launcher() : probe_launcher(), options);
  // The probe writes the ready file once its handlers are in place; if the wait gives up, ready
  // stays false and no program is followed, so nothing is killed later.
  ready = wait_for_file(record + ".ready");
  if (ready) program.follow(record + ".ready");
}

// One line per signal the probe recorded, in the form sent_by builds.
std::vector<std::string> TrappingLaunch::received() const { return lines_of(read_file(record)); }

Terminal::Terminal() {
  // O_NOCTTY keeps the test process from taking the terminal as its controlling one; O_CLOEXEC
  // keeps the master out of children.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must both succeed before the slave side can be opened.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no terminal");
  slave_ = ptsname(master_);
}

std::function<void()> Terminal::attach() const {
  // Copied so that the function does not refer to this Terminal once it is called in a child.
  std::string slave = slave_;
  return [slave] {
    // In a new session the first terminal opened becomes the controlling
    // one, with this process group in the foreground.
    setsid();
    int terminal = open(slave.c_str(), O_RDWR);
    // 126 tells the parent that the terminal could not be opened.
    if (terminal < 0) _exit(126);
    // Standard input, output and error all become the terminal.
    for (int stream = 0; stream < 3; stream++) dup2(terminal, stream);
  };
}

bool Terminal::press(int key) const {
  struct termios settings;
  // Without ISIG the terminal would not turn the key into a signal, so nothing is written and
  // false is returned.
  if (tcgetattr(master_, &settings) != 0 || (settings.c_lflag & ISIG) == 0) return false;
  // key indexes the control characters, e.g. VINTR, which by default is Ctrl-C.
  char character = static_cast<char>(settings.c_cc[key]);
  return write(master_, &character, 1) == 1;
}

std::string Terminal::output() const {
  std::string text;
  int flags = fcntl(master_, F_GETFL);
  // Non-blocking, so that the loop below stops when nothing is left to read instead of waiting;
  // the old flags are put back afterwards.
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  // Ends on 0 or -1: EAGAIN once drained, or EIO once the slave side is closed.
  for (ssize_t got; (got = read(master_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  fcntl(master_, F_SETFL, flags);
  return text;
}

void Terminal::hang_up() {
  if (master_ >= 0) close(master_);
  // -1 makes a second call, such as the destructor's after an explicit hang_up, close nothing.
  master_ = -1;
}

bool wait_until_sleeping(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  bool sleeping = false;
  wait_until([&] {
    // An ended process stops the wait, but sleeping stays false, so the result is false.
    if (ended(pid)) return true;
    std::ifstream in(path);
    long number = -1;
    // "running" when it is not in a system call: no number.
    sleeping = in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
    return sleeping;
  });
  // The wait's own result is not returned: ending and timing out both give false here.
  return sleeping;
}

bool wait_until_taken(pid_t pid, int signal_number) {
  // Signal n is bit n-1 of the hex masks in status: SIGTERM (15) is 0x4000.
  const uint64_t bit = uint64_t{1} << (signal_number - 1);
  return wait_until([&] {
    if (ended(pid)) return true;
    // Sent with kill, the signal waits in the process's shared set until a
    // thread takes it; the thread's own set holds those sent to it.
    uint64_t pending = std::strtoull(status_field(pid, "ShdPnd").c_str(), nullptr, 16) |
                       std::strtoull(status_field(pid, "SigPnd").c_str(), nullptr, 16);
    // Taken once neither the shared nor the thread's set holds the bit.
    return (pending & bit) == 0;
  });
}

namespace {

// 2^29 bytes, the 512 MiB of zeros.
constexpr off_t slow_zeros_size = off_t{1} << 29;

}  // namespace

RunResult pack_slow_tree(const std::string& tree, const std::string& main_script, const std::string& command,
                         const std::string& output, const std::vector<std::string>& options) {
  std::filesystem::create_directories(tree);
  write_file(tree + "/a", main_script, 0755);
  write_file(tree + "/zeros", "");
  // Extending the empty file fills it with zeros without this process writing them.
  std::filesystem::resize_file(tree + "/zeros", static_cast<uintmax_t>(slow_zeros_size));
  std::vector<std::string> arguments = {command, tree, "-o", output, "--main", "a", "--level", "1"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunResult packed = morvax(arguments);
  // Removed whatever the packing's result, once packing has read it.
  std::filesystem::remove(tree + "/zeros");
  return packed;
}

testing::AssertionResult interrupt_while_writing_zeros(Process& process, const std::string& directory) {
  const std::string zeros = directory + "/zeros";
  if (!wait_for_file(zeros)) return testing::AssertionFailure() << zeros << " was never made";
  // Opened before the signal: if the extraction removes the file as it ends, the descriptor still
  // holds it, and fstat gives the size it had reached.
  int file = open(zeros.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return testing::AssertionFailure() << "cannot open " << zeros << ": " << strerror(errno);
  process.signal(SIGTERM);
  struct stat status;
  const bool known = fstat(file, &status) == 0;
  close(file);
  if (!known) return testing::AssertionFailure() << "cannot look at " << zeros;
  // A full size means the zeros were all written before SIGTERM came, so the signal did not land
  // midway.
  if (status.st_size >= slow_zeros_size) {
    return testing::AssertionFailure() << "the extraction ended before the signal was sent";
  }
  return testing::AssertionSuccess();
}

}  // namespace harness
