// Signals and the launch, observed from outside: which signals the launcher
// passes on to the program and how, signals it started with ignored, the
// terminal's signals and its hang-up, a program's death by a signal passed
// on to whoever started the launcher, and signals that come while the
// launcher unpacks or retries exec.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

using harness::in_tmpdir;
using harness::lines_of;
using harness::probe_launcher;
using harness::probe_program;
using harness::wait_for_entry;
using harness::wait_for_file;

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;
using harness::ScratchDirectory;
using Clock = std::chrono::steady_clock;

constexpr unsigned char executable = 1;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }



// A launcher whose main program, the probe, is followed by "data/big",
// big_size zeros, and then "data/last": it writes for a good while after
// the main program exists. The frame is compressed as a stream, so the
// zeros are never held in memory.
std::string build_big_entry_launcher(const std::string& directory, uint64_t big_size) {
  std::string head = EntryStream().file("app", probe_program(), executable).bytes;
  head += std::string("data/big") + '\0' + '\0' + harness::u64_le(big_size);
  const std::string tail = EntryStream().file("data/last", "last").terminated();
  const std::string zeros(1 << 20, '\0');

  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  std::string frame;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  auto feed = [&](const std::string& piece, ZSTD_EndDirective directive) {
    ZSTD_inBuffer input = {piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
      size_t remaining = ZSTD_compressStream2(context, &output, &input, directive);
      if (ZSTD_isError(remaining)) throw std::runtime_error(ZSTD_getErrorName(remaining));
      frame.append(buffer.data(), output.pos);
      if (directive == ZSTD_e_continue ? input.pos == input.size : remaining == 0) break;
    }
  };
  feed(head, ZSTD_e_continue);
  for (uint64_t written = 0; written < big_size; written += zeros.size()) feed(zeros, ZSTD_e_continue);
  feed(tail, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  return harness::build_launcher(harness::make_block(frame), directory, "big-" + std::to_string(big_size >> 20));
}

// Writing its 2 GiB takes the launcher seconds.
const std::string& huge_entry_launcher() {
  static ScratchDirectory directory;  // removed when the test program ends
  static const std::string launcher = build_big_entry_launcher(directory.path(), uint64_t{2} << 30);
  return launcher;
}

// Writing its 256 MiB takes the launcher a few tenths of a second.
const std::string& big_entry_launcher() {
  static ScratchDirectory directory;  // removed when the test program ends
  static const std::string launcher = build_big_entry_launcher(directory.path(), uint64_t{256} << 20);
  return launcher;
}





std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// Whether a process below root runs a program file called name.
bool runs_below(pid_t root, const std::string& name) {
  for (pid_t child : children_of(root)) {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
    if (!error && exe.filename() == name) return true;
    if (runs_below(child, name)) return true;
  }
  return false;
}

// How the probe's trap mode writes a signal's name.
std::string name_of(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return name != nullptr ? name : std::to_string(signal_number);
}

// The line the probe records for a signal sent with kill by sender.
std::string sent_by(int signal_number, pid_t sender) {
  return name_of(signal_number) + " " + std::to_string(SI_USER) + " " + std::to_string(sender);
}

// The program a launcher started, known by the process id in its ready
// file. If the launcher died and left it running, it is killed when this
// goes, before the directories it works in are removed.
class StartedProgram {
 public:
  StartedProgram() = default;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pidfd_ < 0) return;
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    struct pollfd ended = {pidfd_, POLLIN, 0};
    poll(&ended, 1, 2000);
    close(pidfd_);
  }
  void follow(const std::string& ready_file) {
    pid_t pid = std::stoi(harness::read_file(ready_file));
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }

 private:
  int pidfd_ = -1;
};

// The probe in trap mode started by a launcher.
struct TrappingLaunch {
  ScratchDirectory tmpdir;
  ScratchDirectory work;
  std::string record = work / "signals";
  std::unique_ptr<harness::Process> process;
  bool ready = false;
  StartedProgram program;

  // Starts `trap FILE trap_arguments...`, and waits until the probe's
  // handlers are in place.
  TrappingLaunch(const std::vector<std::string>& trap_arguments, RunOptions options = {}) {
    options.arguments = {"trap", record};
    options.arguments.insert(options.arguments.end(), trap_arguments.begin(), trap_arguments.end());
    options.env["TMPDIR"] = tmpdir.path();
    // Whatever the test runner ignores, the launcher starts from defaults.
    if (!options.start_signals) options.start_signals = harness::StartSignals{};
    process = std::make_unique<harness::Process>(probe_launcher(), options);
    ready = wait_for_file(record + ".ready");
    if (ready) program.follow(record + ".ready");
  }
  pid_t pid() const { return process->pid(); }
  std::vector<std::string> received() const { return lines_of(harness::read_file(record)); }
};

// A pseudo-terminal. A process started with attach() as its before_exec
// leads a new session with this terminal as its controlling one and its
// process group in the foreground.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no terminal");
    slave_ = ptsname(master_);
  }
  ~Terminal() { hang_up(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::function<void()> attach() const {
    std::string slave = slave_;
    return [slave] {
      setsid();
      int terminal = open(slave.c_str(), O_RDWR);
      if (terminal < 0) _exit(126);
      for (int stream = 0; stream < 3; stream++) dup2(terminal, stream);
    };
  }
  // Types the character of a special key (VINTR, VQUIT); false when the
  // terminal does not make signals of such keys.
  bool press(int key) const {
    struct termios settings;
    if (tcgetattr(master_, &settings) != 0 || (settings.c_lflag & ISIG) == 0) return false;
    char character = static_cast<char>(settings.c_cc[key]);
    return write(master_, &character, 1) == 1;
  }
  // What was written to the terminal and not read yet.
  std::string output() const {
    std::string text;
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; (got = read(master_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    fcntl(master_, F_SETFL, flags);
    return text;
  }
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// ---------------------------------------------------------------------------
// Signals sent with kill to the launcher while the program runs.

struct KillCase {
  std::string what;
  std::vector<int> ignored_at_start;
  std::string trapped;                 // the probe's SIGNALS
  std::vector<int> sent;               // to the launcher, one after another
  std::vector<int> expected;           // what the program receives from the launcher
  const char* linger_ms;               // how long the probe goes on after the first
};

// Runs every case at once. When no signal comes, the probe gives up 6 s
// after it started: it outlives the launcher's 5-second grace period, had
// the launcher started one.
void run_kill_cases(const std::vector<KillCase>& cases) {
  std::vector<std::unique_ptr<TrappingLaunch>> launches;
  for (const KillCase& c : cases) {
    RunOptions options;
    options.start_signals = harness::StartSignals{{}, c.ignored_at_start};
    launches.push_back(std::make_unique<TrappingLaunch>(std::vector<std::string>{"7", c.linger_ms, "6000", c.trapped}, options));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    if (!launches[i]->ready) continue;
    for (int signal_number : cases[i].sent) launches[i]->process->signal(signal_number);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const KillCase& c = cases[i];
    TrappingLaunch& launch = *launches[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(launch.ready);
    RunResult result = launch.process->wait();
    std::vector<std::string> received = launch.received();
    std::sort(received.begin(), received.end());
    if (c.expected.empty()) {
      // Nothing came: the probe gave up waiting, with its own status.
      EXPECT_EQ(result.status, 100) << result.err;
      EXPECT_TRUE(received.size() == 1 && received[0].rfind("timeout ", 0) == 0)
          << "the program received: " << testing::PrintToString(received);
    } else {
      EXPECT_EQ(result.status, 7) << result.err;
      std::vector<std::string> expected;
      for (int signal_number : c.expected) expected.push_back(sent_by(signal_number, launch.pid()));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(received, expected);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
  }
}

// Signals that would end the launcher, other than the three it stops the
// program for, go on to the program as they are. The program goes on 6 s
// after the first: a launcher that started a grace period would kill it
// after 5.
TEST(RelaySignals, OtherEndingSignalsReachProgramAsThemselvesWithoutGracePeriod) {
  std::vector<KillCase> cases;
  for (int signal_number : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                            SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
    cases.push_back({strsignal(signal_number), {}, name_of(signal_number), {signal_number}, {signal_number}, "6000"});
  }
  cases.push_back({"three signals back to back",
                   {},
                   "HUP,USR1," + name_of(SIGRTMIN + 2),
                   {SIGHUP, SIGUSR1, SIGRTMIN + 2},
                   {SIGHUP, SIGUSR1, SIGRTMIN + 2},
                   "6000"});
  run_kill_cases(cases);
}

TEST(RelaySignals, SignalsIgnoredAtStartStayIgnored) {
  run_kill_cases({
      {"SIGINT ignored, SIGINT sent", {SIGINT}, "INT,QUIT,TERM", {SIGINT}, {}, "0"},
      {"SIGTERM ignored, SIGTERM sent", {SIGTERM}, "INT,QUIT,TERM", {SIGTERM}, {}, "0"},
      {"SIGHUP ignored, SIGHUP sent", {SIGHUP}, "HUP", {SIGHUP}, {}, "0"},
      // With SIGINT ignored, an interrupt would not end the program.
      {"SIGINT ignored, SIGTERM sent", {SIGINT}, "INT,QUIT,TERM", {SIGTERM}, {SIGTERM}, "0"},
      {"SIGINT ignored, SIGQUIT sent", {SIGINT}, "INT,QUIT,TERM", {SIGQUIT}, {SIGQUIT}, "0"},
      {"SIGINT and SIGQUIT ignored, SIGTERM sent", {SIGINT, SIGQUIT}, "INT,QUIT,TERM", {SIGTERM}, {SIGTERM}, "0"},
  });
}

// A non-interactive shell starts a background job with SIGINT and SIGQUIT
// ignored; `kill` sends it SIGTERM, which must end it as it would end the
// program started directly.
TEST(RelaySignals, BackgroundJobOfShellEndsOnKill) {
  ScratchDirectory tmpdir;
  ScratchDirectory work;
  const std::string record = work / "signals";
  RunOptions options = in_tmpdir(tmpdir, {"-c",
                                          "\"$APP\" trap \"$RECORD\" 5 0 - TERM &\n"
                                          "while [ ! -e \"$RECORD.ready\" ]; do sleep 0.01; done\n"
                                          "kill $!\n"
                                          "wait $!\n"
                                          "echo \"launcher $! status $?\"\n"});
  options.env["APP"] = probe_launcher();
  options.env["RECORD"] = record;
  options.start_signals = harness::StartSignals{};
  harness::Process shell("/bin/sh", options);
  ASSERT_TRUE(wait_for_file(record + ".ready"));
  StartedProgram program;
  program.follow(record + ".ready");
  Clock::time_point ready = Clock::now();
  RunResult result = shell.wait();
  double seconds = seconds_since(ready);
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream words(result.out);
  std::string label, status_label, status;
  pid_t launcher = 0;
  words >> label >> launcher >> status_label >> status;
  EXPECT_EQ(status, "5") << result.out;
  EXPECT_EQ(lines_of(harness::read_file(record)), std::vector<std::string>{sent_by(SIGTERM, launcher)});
  EXPECT_LT(seconds, 2.5);
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

// ---------------------------------------------------------------------------
// The terminal.

// Closing the master hangs the terminal up: the kernel sends SIGHUP to the
// session leader, the launcher, only.
TEST(RelaySignals, TerminalHangUpReachesProgram) {
  Terminal terminal;
  RunOptions options;
  options.before_exec = terminal.attach();
  TrappingLaunch launch({"11", "300", "3000", "INT,QUIT,TERM,HUP"}, options);
  ASSERT_TRUE(launch.ready);
  terminal.hang_up();
  RunResult result = launch.process->wait();
  EXPECT_EQ(result.status, 11);
  EXPECT_EQ(launch.received(), std::vector<std::string>{sent_by(SIGHUP, launch.pid())});
  EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
}

// bash goes on with a loop when a command exits with status 130 after ^C,
// and stops when the command died of SIGINT: a launcher whose program died
// of the interrupt must die of it too, just as the program run directly.
TEST(RelaySignals, InterruptKeyStopsShellLoop) {
  struct Case {
    const char* what;
    std::string program;
    std::string running;  // the file name of the program that must be running
  };
  const Case cases[] = {
      {"the program run directly", harness::probe_executable(), fs::path(harness::probe_executable()).filename()},
      {"the program run by the launcher", probe_launcher(), "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory tmpdir;
    Terminal terminal;
    RunOptions options =
        in_tmpdir(tmpdir, {"-c", "for i in 1 2 3; do \"$APP\" exit 0 5000; echo next $i; done; echo done"});
    options.env["APP"] = c.program;
    options.start_signals = harness::StartSignals{};
    options.before_exec = terminal.attach();
    harness::Process bash("/bin/bash", options);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    bool running = false;
    while (!(running = runs_below(bash.pid(), c.running)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(running);
    ASSERT_TRUE(terminal.press(VINTR));
    RunResult result = bash.wait();
    std::string output = terminal.output();
    EXPECT_EQ(output.find("next"), std::string::npos) << output;
    EXPECT_EQ(result.status, 128 + SIGINT) << output;
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// The program's death by a signal.

// bash reports a command that died of a signal, not one that exited with
// 128 + N. The launcher must not dump core when it ends itself by a signal
// that would: run with core files allowed, in a directory where the
// kernel's "core" would land.
TEST(RelaySignals, DeathBySignalPassedOnWithoutCoreFile) {
  for (int signal_number : {SIGUSR1, SIGTERM, SIGKILL, SIGSEGV, SIGQUIT, SIGABRT, SIGBUS}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    RunOptions options = in_tmpdir(tmpdir, {"-c", "\"$APP\" raise $SIGNAL; echo after"});
    options.env["APP"] = probe_launcher();
    options.env["SIGNAL"] = std::to_string(signal_number);
    options.start_signals = harness::StartSignals{};
    const std::string directory = work.path();
    options.before_exec = [directory] {
      struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      if (chdir(directory.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(125);
    };
    RunResult result = harness::run("/bin/bash", options);
    ASSERT_NE(result.status, 125);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "after\n");
    EXPECT_NE(result.err.find(strsignal(signal_number)), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("core dumped"), std::string::npos) << result.err;
    for (const auto& entry : fs::directory_iterator(directory)) {
      EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
    }
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// Signals before the program runs.

TEST(RelaySignals, SignalStopsUnpackingPromptly) {
  const std::string launcher = huge_entry_launcher();
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    const std::string report_path = work / "report";
    harness::Process process(launcher, in_tmpdir(tmpdir, {"report", report_path}));
    std::string target = wait_for_entry(tmpdir, "data/big");
    ASSERT_NE(target, "");
    Clock::time_point sent = Clock::now();
    process.signal(signal_number);
    bool signalled_while_unpacking = !harness::exists(target + "/data/last");
    RunResult result = process.wait();
    double seconds = seconds_since(sent);
    ASSERT_TRUE(signalled_while_unpacking);
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(result.status == 128 + signal_number || result.status == 2) << result.status;
    std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0], "Error, launch interrupted by a signal before the program started.");
    EXPECT_FALSE(harness::exists(report_path)) << "the main program ran";
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// While another process holds the main program open for writing, exec
// fails with ETXTBSY and the launcher retries for about a second; a SIGTERM
// then ends the launch without waiting for the retries to run out.
TEST(RelaySignals, SignalDuringExecRetriesEndsLaunch) {
  ScratchDirectory tmpdir;
  harness::Process process(big_entry_launcher(), in_tmpdir(tmpdir, {"exit", "0"}));
  std::string target = wait_for_entry(tmpdir, "app");
  ASSERT_NE(target, "");
  int writer = open((target + "/app").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_FALSE(harness::exists(target + "/data/last")) << "unpacking ended before the main program was held";
  ASSERT_NE(wait_for_entry(tmpdir, "data/last"), "");
  // The retries have begun once the launcher has a child, or soon after.
  Clock::time_point unpacked = Clock::now();
  while (children_of(process.pid()).empty() && seconds_since(unpacked) < 0.3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Clock::time_point sent = Clock::now();
  process.signal(SIGTERM);
  RunResult result = process.wait();
  double seconds = seconds_since(sent);
  close(writer);
  EXPECT_LT(seconds, 0.7);
  EXPECT_TRUE(result.status == 128 + SIGTERM || result.status == 2) << result.status;
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

}  // namespace
