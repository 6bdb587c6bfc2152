// Signals and the launch, observed from outside: which signals the launcher
// passes on to the program and how, signals it started with ignored, the
// terminal's signals and its hang-up, a program's death by a signal passed
// on to whoever started the launcher, and signals that come while the
// launcher unpacks or retries exec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/signal_harness.h"
#include "tests/support/test_architecture.h"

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
using harness::sent_by;
using harness::StartedProgram;
using harness::Terminal;
using harness::TrappingLaunch;

constexpr unsigned char executable = 1;

// A launcher whose main program, the probe, is followed by "data/big",
// big_size zeros, and then "data/last": it writes for a good while after
// the main program exists. The frame is compressed as a stream, so the
// zeros are never held in memory.
std::string build_big_entry_launcher(const std::string& directory, uint64_t big_size) {
  std::string head = EntryStream().file("app", probe_program(), executable).bytes;
  head += std::string("data/big") + '\0' + '\0' + harness::u64_le(big_size);
  const std::string zeros(1 << 20, '\0');
  harness::FrameWriter frame(1);
  frame.add(head);
  for (uint64_t written = 0; written < big_size; written += zeros.size()) frame.add(zeros);
  frame.add(EntryStream().file("data/last", "last").terminated());
  return harness::build_launcher(harness::make_block(frame.finish()), directory,
                                 "big-" + std::to_string(big_size >> 20));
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

// ---------------------------------------------------------------------------
// Signals sent with kill to the launcher while the program runs.

struct KillCase {
  std::string what;
  std::vector<int> ignored_at_start;
  std::string trapped;        // the probe's SIGNALS
  std::vector<int> sent;      // to the launcher, one after another
  std::vector<int> expected;  // what the program receives from the launcher
  const char* linger_ms;      // how long the probe goes on after the first
};

// Runs every case at once, twice: by a launch that unpacks (its handler
// installed) and by one that runs a kept tree (its signals held from the
// start, no handler installed). Each launch gets its signals as soon as its
// probe is ready, before the next one starts, so that the probe's wait
// (6 s from its readiness, when no signal comes) never depends on how long
// the other launches took to start. The probe outlives the launcher's
// 5-second grace period, had the launcher started one.
void run_kill_cases(const std::vector<KillCase>& cases) {
  std::vector<std::unique_ptr<TrappingLaunch>> launches;
  for (bool kept_tree : {false, true}) {
    for (const KillCase& c : cases) {
      RunOptions options;
      options.start_signals = harness::StartSignals{{}, c.ignored_at_start};
      launches.push_back(std::make_unique<TrappingLaunch>(std::vector<std::string>{"7", c.linger_ms, "6000", c.trapped},
                                                          options, false, kept_tree));
      if (!launches.back()->ready) continue;
      for (int signal_number : c.sent) launches.back()->process->signal(signal_number);
    }
  }
  for (size_t i = 0; i < launches.size(); i++) {
    const KillCase& c = cases[i % cases.size()];
    TrappingLaunch& launch = *launches[i];
    SCOPED_TRACE(c.what + (i < cases.size() ? "" : ", kept tree"));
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
    cases.push_back(
        {strsignal(signal_number), {}, harness::signal_name(signal_number), {signal_number}, {signal_number}, "6000"});
  }
  cases.push_back({"three signals back to back",
                   {},
                   "HUP,USR1," + harness::signal_name(SIGRTMIN + 2),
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
  RunResult result = shell.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream words(result.out);
  std::string label, status_label, status;
  pid_t launcher = 0;
  words >> label >> launcher >> status_label >> status;
  // The program's own status: it ended on the SIGTERM, where an interrupt
  // (ignored in a background job) would have left it to the grace
  // period's SIGKILL.
  EXPECT_EQ(status, "5") << result.out;
  EXPECT_EQ(lines_of(harness::read_file(record)), std::vector<std::string>{sent_by(SIGTERM, launcher)});
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

// ---------------------------------------------------------------------------
// The terminal.

// Closing the master hangs the terminal up: the kernel sends SIGHUP to the
// session leader, the launcher, only.
TEST(RelaySignals, TerminalHangUpReachesProgram) {
  for (bool kept_tree : {false, true}) {
    SCOPED_TRACE(kept_tree ? "a kept tree" : "unpacked");
    Terminal terminal;
    RunOptions options;
    options.before_exec = terminal.attach();
    TrappingLaunch launch({"11", "300", "3000", "INT,QUIT,TERM,HUP"}, options, false, kept_tree);
    ASSERT_TRUE(launch.ready);
    terminal.hang_up();
    RunResult result = launch.process->wait();
    EXPECT_EQ(result.status, 11);
    EXPECT_EQ(launch.received(), std::vector<std::string>{sent_by(SIGHUP, launch.pid())});
    EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
  }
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
    ASSERT_TRUE(harness::wait_until([&] { return runs_below(bash.pid(), c.running); }));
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

// The unpacker stops within the entry it is writing: of a 2 GiB entry
// that was still being written when the signal came, the launcher never
// writes the whole, let alone what follows it.
TEST(RelaySignals, SignalStopsUnpackingPromptly) {
  const std::string launcher = huge_entry_launcher();
  const off_t big_size = off_t{2} << 30;
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    const std::string report_path = work / "report";
    harness::Process process(launcher, in_tmpdir(tmpdir, {"report", report_path}));
    std::string target = wait_for_entry(tmpdir, "data/big");
    ASSERT_NE(target, "");
    // Held open, the file keeps the size it reached after its removal.
    int big = open((target + "/data/big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(big, 0);
    process.signal(signal_number);
    struct stat status;
    ASSERT_EQ(fstat(big, &status), 0);
    ASSERT_LT(status.st_size, big_size) << "the entry was written whole before the signal was sent";
    RunResult result = process.wait();
    ASSERT_EQ(fstat(big, &status), 0);
    close(big);
    EXPECT_LT(status.st_size, big_size) << "the entry was written whole after the signal";
    // The launch ends by the signal that stopped it, as the program would.
    EXPECT_EQ(result.status, 128 + signal_number);
    std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0], "Error, launch interrupted by a signal before the program started.");
    EXPECT_FALSE(harness::exists(report_path)) << "the main program ran";
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// A real-time signal is held while the launcher unpacks (it gets no
// handler of its own there): the unpacking goes on, and the signal ends the
// launch before the program would start, as any other does.
TEST(RelaySignals, ARealTimeSignalWhileUnpackingEndsTheLaunchBeforeTheProgram) {
  const int signal_number = SIGRTMIN + 3;
  ScratchDirectory tmpdir;
  ScratchDirectory work;
  const std::string report_path = work / "report";
  harness::Process process(big_entry_launcher(), in_tmpdir(tmpdir, {"report", report_path}));
  std::string target = wait_for_entry(tmpdir, "data/big");
  ASSERT_NE(target, "");
  ASSERT_FALSE(harness::exists(target + "/data/last")) << "unpacking ended before the signal was sent";
  process.signal(signal_number);
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 128 + signal_number);
  EXPECT_EQ(result.err, "Error, launch interrupted by a signal before the program started.\n");
  EXPECT_FALSE(harness::exists(report_path)) << "the main program ran";
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

// A signal while the launcher retries exec: RunExecRetry in run_test.cpp.

// A launch that runs a kept tree installs no handler: its signals are
// held from the start, and one that came before the program started ends
// the launch as it ends one that unpacks. The launcher is stopped at its
// lock of the kept tree (traced, the only way to send a signal at a known
// step of a start this short), sent SIGTERM there and let go.
TEST(RelaySignals, ASignalBeforeAKeptTreesProgramStartsEndsTheLaunch) {
  if (harness::testing_aarch64()) GTEST_SKIP() << "the emulator's system calls are not the launcher's";
  ScratchDirectory tmpdir;
  ScratchDirectory work;
  const std::string launcher = harness::kept_probe_launcher();
  ASSERT_EQ(harness::run(launcher, in_tmpdir(tmpdir, {"exit", "0"})).status, 0);
  const std::string report_path = work / "report";
  const std::string environment = "TMPDIR=" + tmpdir.path();
  int error_pipe[2];
  ASSERT_EQ(pipe2(error_pipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(error_pipe[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    char* argv[] = {const_cast<char*>(launcher.c_str()), const_cast<char*>("report"),
                    const_cast<char*>(report_path.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(environment.c_str()), nullptr};
    execve(launcher.c_str(), argv, envp);
    _exit(126);
  }
  close(error_pipe[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "this process may not be traced";
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP);
  // System call stops told apart from others, as the call's information
  // needs.
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD), 0);
  bool at_lock = false;
  while (!at_lock) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFSTOPPED(status)) break;
    struct __ptrace_syscall_info info;
    ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info), 0);
    at_lock = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_flock;
  }
  if (at_lock) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  std::string err;
  char buffer[4096];
  for (ssize_t got; (got = read(error_pipe[0], buffer, sizeof buffer)) > 0;)
    err.append(buffer, static_cast<size_t>(got));
  close(error_pipe[0]);
  ASSERT_TRUE(at_lock) << "the launcher ended before it took its lock: " << err;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_EQ(err, "Error, launch interrupted by a signal before the program started.\n");
  EXPECT_FALSE(harness::exists(report_path)) << "the main program ran";
  EXPECT_TRUE(harness::exists(tmpdir / "probe-kept/app")) << "the kept tree went with the launch";
}

}  // namespace
