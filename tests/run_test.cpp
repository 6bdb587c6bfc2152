// Running the application, observed from outside: exit status, arguments
// and environment of the child, its signal state, signal relaying with the
// grace period, exec failures, and removal of the target directory in every
// way a launch can end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/signal_harness.h"

namespace {

using harness::in_tmpdir;
using harness::lines_of;
using harness::probe_launcher;
using harness::probe_program;
using harness::wait_for_entry;
using harness::wait_for_file;

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::mask_of;
using harness::read_report;
using harness::RunOptions;
using harness::RunResult;
using harness::ScratchDirectory;
using harness::TrappingLaunch;
using Clock = std::chrono::steady_clock;

constexpr unsigned char executable = 1;

// A launcher whose main program, the probe, is followed by thousands of
// files of noise and then "data/last": it is busy unpacking for a while
// after the main program exists, and "data/last" marks the end.
const std::string& slow_unpacking_launcher() {
  static ScratchDirectory directory;  // removed when the test program ends
  static const std::string launcher = [] {
    EntryStream stream;
    stream.file("app", probe_program(), executable);
    const std::string chunk = harness::noise(8192, 1);
    for (int i = 0; i < 4000; i++) stream.file("data/" + std::to_string(i % 40) + "/" + std::to_string(i), chunk);
    stream.file("data/last", "last");
    return harness::build_launcher(harness::make_block(harness::compress_frame(stream.terminated(), 1)),
                                   directory.path(), "slow-app");
  }();
  return launcher;
}

// The line the probe's trap mode records for a SIGINT that the process
// sender sent with kill.
std::string interrupt_from(pid_t sender) { return harness::sent_by(SIGINT, sender); }

// ---------------------------------------------------------------------------

TEST(RunExitStatus, ChildOutcomeBecomesLauncherStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    bool sigchld_ignored;
  };
  const Case cases[] = {
      {"exit 0", {"exit", "0"}, 0, false},
      {"exit 1", {"exit", "1"}, 1, false},
      {"exit 3", {"exit", "3"}, 3, false},
      {"exit 255", {"exit", "255"}, 255, false},
      // The kernel would reap the child by itself and lose its status.
      {"exit 3, started with SIGCHLD ignored", {"exit", "3"}, 3, true},
      {"SIGKILL", {"raise", std::to_string(SIGKILL)}, 128 + SIGKILL, false},
      {"SIGSEGV", {"raise", std::to_string(SIGSEGV)}, 128 + SIGSEGV, false},
      {"SIGTERM", {"raise", std::to_string(SIGTERM)}, 128 + SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory tmpdir;
    RunOptions options = in_tmpdir(tmpdir, c.arguments);
    if (c.sigchld_ignored) options.start_signals = harness::StartSignals{{}, {SIGCHLD}};
    RunResult result = harness::run(probe_launcher(), options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

TEST(RunExecFailure, ReportedWithStatus2AndDirectoryRemoved) {
  struct Case {
    const char* what;
    EntryStream stream;
    const char* report;
  };
  const Case cases[] = {
      {"missing main program", EntryStream().link("app", "no-such-program").file("data.txt", "data"),
       "Error, couldn't launch child (exec): No such file or directory\n"},
      {"main program without execute permission",
       EntryStream().file("app", "#!/bin/sh\nexit 0\n", 0).file("lib/data.txt", "data"),
       "Error, couldn't launch child (exec): Permission denied\n"},
      {"no entries at all", EntryStream(), "Error, couldn't launch child (exec): No such file or directory\n"},
  };
  ScratchDirectory build;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string launcher = harness::build_launcher(harness::block_of(c.stream), build.path(),
                                                   "app" + std::to_string(index++), {"--no-verify"});
    ScratchDirectory tmpdir;
    RunResult result = harness::run(launcher, in_tmpdir(tmpdir, {}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// Makes every later attempt of this process and its descendants to create a
// process fail with EAGAIN, as when the process limit is reached.
void deny_process_creation() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

TEST(RunForkFailure, ReportedWithStatus2AndDirectoryRemoved) {
  ScratchDirectory tmpdir;
  RunOptions options = in_tmpdir(tmpdir, {"exit", "0"});
  options.before_exec = deny_process_creation;
  // The leak checker of a sanitizer build needs to create a process itself.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult result = harness::run(probe_launcher(), options);
  if (result.status == 125) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Error, couldn't launch child (fork): Resource temporarily unavailable\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

TEST(RunEnvironment, ChildSeesArgumentsAndLaunchValues) {
  const std::vector<std::string> passed = {"two words", "", "ünïcødé ✓", "--flag=x", "last"};
  const fs::path real_launcher = fs::canonical(probe_launcher());
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "started through a symbolic link" : "started directly");
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    std::string program = probe_launcher();
    std::string argv0 = "started-as";
    if (through_link) {
      program = work / "alias";
      ASSERT_EQ(symlink(probe_launcher().c_str(), program.c_str()), 0);
      argv0 = program;
    }
    std::string report_path = work / "report";
    std::vector<std::string> arguments = {"report", report_path};
    arguments.insert(arguments.end(), passed.begin(), passed.end());
    RunOptions options = in_tmpdir(tmpdir, arguments);
    options.argv0 = argv0;
    // Values inherited from an outer launch must not reach this one.
    for (const char* name : {"MORVAX_ONEFILE_PARENT", "MORVAX_ONEFILE_TIME_US", "MORVAX_ONEFILE_RANDOM",
                             "MORVAX_ONEFILE_START", "MORVAX_ONEFILE_DIRECTORY", "MORVAX_ORIGINAL_ARGV0"}) {
      options.env[name] = "1";
    }
    harness::Process process(program, options);
    RunResult result = process.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());

    std::map<std::string, std::string> report = read_report(report_path);
    ASSERT_EQ(report["argc"], std::to_string(3 + passed.size()));
    EXPECT_EQ(report["argv[0]"], real_launcher.string());
    for (size_t i = 0; i < passed.size(); i++) EXPECT_EQ(report["argv[" + std::to_string(3 + i) + "]"], passed[i]);
    EXPECT_EQ(report["env MORVAX_ORIGINAL_ARGV0"], argv0);
    EXPECT_EQ(report["env MORVAX_ONEFILE_DIRECTORY"], real_launcher.parent_path().string());
    EXPECT_EQ(report["env MORVAX_ONEFILE_PARENT"], std::to_string(process.pid()));
    EXPECT_EQ(report.count("unset MORVAX_ONEFILE_START"), 1u);

    // The child runs inside the directory those values named.
    const std::string time_us = report["env MORVAX_ONEFILE_TIME_US"];
    const std::string random = report["env MORVAX_ONEFILE_RANDOM"];
    fs::path exe = report["exe"];
    EXPECT_EQ(exe.filename(), "app");
    EXPECT_EQ(exe.parent_path().parent_path(), fs::canonical(tmpdir.path()));
    EXPECT_EQ(exe.parent_path().filename().string(),
              "onefile_" + report["env MORVAX_ONEFILE_PARENT"] + "_" + time_us + "_" + random);
    // Fresh values: six digits of microseconds and eleven random characters.
    EXPECT_EQ(time_us.size(), 6u) << time_us;
    EXPECT_EQ(time_us.find_first_not_of("0123456789"), std::string::npos) << time_us;
    EXPECT_EQ(random.size(), 11u) << random;
  }
}

TEST(RunSignalState, ChildStartsWithLaunchersMaskAndDispositions) {
  const harness::StartSignals cases[] = {
      {{}, {}},
      {{SIGUSR1}, {SIGINT}},
      // The three forwarded signals, and SIGCHLD that the launcher needs at
      // its default while it waits.
      {{SIGTERM, SIGQUIT, SIGUSR2}, {SIGCHLD, SIGTERM, SIGHUP}},
  };
  for (const harness::StartSignals& c : cases) {
    SCOPED_TRACE("blocked " + std::to_string(mask_of(c.blocked)) + ", ignored " + std::to_string(mask_of(c.ignored)));
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    RunOptions options = in_tmpdir(tmpdir, {"report", work / "report"});
    options.start_signals = c;
    RunResult result = harness::run(probe_launcher(), options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> report = read_report(work / "report");
    EXPECT_EQ(std::strtoull(report["SigBlk"].c_str(), nullptr, 16), mask_of(c.blocked)) << report["SigBlk"];
    EXPECT_EQ(std::strtoull(report["SigIgn"].c_str(), nullptr, 16), mask_of(c.ignored)) << report["SigIgn"];
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// Signals sent to the launcher while the child runs.

TEST(RunSignals, EachForwardedSignalReachesChildAsOneInterrupt) {
  for (int signal_number : {SIGTERM, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    TrappingLaunch launch({"7", "0"});
    ASSERT_TRUE(launch.ready);
    launch.process->signal(signal_number);
    RunResult result = launch.process->wait();
    // The child ended on the interrupt with its own code, and the clean-up
    // that reaped it kept that code.
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_EQ(launch.received(), std::vector<std::string>{interrupt_from(launch.process->pid())});
    EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
  }
}

// The grace period after an interrupt: supervision_test.cpp.

TEST(RunSignals, ThreeSignalsBackToBackRunNestedCleanUps) {
  // The child ends only after its third interrupt, so each later signal
  // finds a clean-up under way and starts a nested one. Each is sent once
  // the child has taken the one before: the kernel would merge an
  // interrupt that came while another was still pending at the child.
  TrappingLaunch launch({"5", "0", "-", "-", "3"});
  ASSERT_TRUE(launch.ready);
  size_t sent = 0;
  for (int signal_number : {SIGTERM, SIGQUIT, SIGINT}) {
    launch.process->signal(signal_number);
    sent++;
    ASSERT_TRUE(harness::wait_until([&] { return launch.received().size() >= sent; }));
  }
  RunResult result = launch.process->wait();
  EXPECT_EQ(result.status, 5) << result.err;
  // Each of the three is relayed as an interrupt, once.
  const std::string interrupt = interrupt_from(launch.process->pid());
  EXPECT_EQ(launch.received(), std::vector<std::string>(3, interrupt));
  EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
}

// The terminal's interrupt and quit keys make the kernel send SIGINT or
// SIGQUIT to the whole foreground process group. A program in the
// launcher's group got it already: the launcher relays nothing and starts
// no grace period, so a program that handles the key and carries on for
// 6 s, past a grace period, is not killed. A program that left the group
// (own-group) did not get it: the launcher relays an interrupt and starts
// the grace period, as for a signal sent to itself, and kills the program,
// which would carry on for 30 s. Neither gives up waiting for its signal.
TEST(RunSignals, TerminalKeyRelayedOnlyToProgramOutsideLaunchersGroup) {
  struct Case {
    const char* what;
    int key;
    bool own_group;
    const char* trapped_as;  // what the probe records, from the kernel
    int status;
  };
  const Case cases[] = {
      {"interrupt key, same group", VINTR, false, "INT", 9},
      {"quit key, same group", VQUIT, false, "QUIT", 9},
      {"interrupt key, own group", VINTR, true, nullptr, 128 + SIGKILL},
      {"quit key, own group", VQUIT, true, nullptr, 128 + SIGKILL},
  };
  // The probe in trap mode, started by a launcher that leads a new session
  // with a terminal of its own as its controlling one.
  struct TerminalLaunch {
    harness::Terminal terminal;
    TrappingLaunch launch;
    explicit TerminalLaunch(bool own_group) : launch({"9", own_group ? "30000" : "6000"}, on_terminal(), own_group) {}
    RunOptions on_terminal() const {
      RunOptions options;
      options.before_exec = terminal.attach();
      return options;
    }
  };
  std::vector<std::unique_ptr<TerminalLaunch>> launches;
  for (const Case& c : cases) launches.push_back(std::make_unique<TerminalLaunch>(c.own_group));
  std::vector<bool> pressed;
  for (size_t i = 0; i < launches.size(); i++) {
    pressed.push_back(launches[i]->launch.ready && launches[i]->terminal.press(cases[i].key));
  }
  for (size_t i = 0; i < launches.size(); i++) {
    const Case& c = cases[i];
    TrappingLaunch& launch = launches[i]->launch;
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(launch.ready);
    ASSERT_TRUE(pressed[i]);
    RunResult result = launch.process->wait();
    EXPECT_EQ(result.status, c.status);
    const std::string expected = c.trapped_as != nullptr
                                     ? std::string(c.trapped_as) + " " + std::to_string(SI_KERNEL) + " 0"
                                     : interrupt_from(launch.process->pid());
    EXPECT_EQ(launch.received(), std::vector<std::string>{expected});
    EXPECT_TRUE(harness::leftovers(launch.tmpdir.path()).empty());
  }
}

// A signal while the launcher unpacks: signal_relay_test.cpp.

// While another process holds the main program open for writing, execv
// fails with ETXTBSY: the launcher tries 10 times, 100 ms apart. The main
// program is held before the unpacking ends, and the case's step comes
// once the launcher sleeps between its retries (before its program runs
// it sleeps nowhere else): the first attempt has failed.
TEST(RunExecRetry, MainProgramBusyForWriting) {
  enum class Then { release, hold, terminate };
  struct Case {
    const char* what;
    Then then;
    int status;
    const char* err;
  };
  const Case cases[] = {
      // The next attempt finds it free.
      {"released while the launcher retries", Then::release, 0, ""},
      {"held until the launcher ends", Then::hold, 2, "Error, couldn't launch child (exec): Text file busy\n"},
      // Once the signal is taken the program is released: a launcher that
      // went on retrying would start it.
      {"a SIGTERM taken while the launcher retries", Then::terminate, 128 + SIGTERM,
       "Error, launch interrupted by a signal before the program started.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    const std::string report_path = work / "report";
    harness::Process process(slow_unpacking_launcher(), in_tmpdir(tmpdir, {"report", report_path}));
    std::string target = wait_for_entry(tmpdir, "app");
    ASSERT_NE(target, "");
    int writer = open((target + "/app").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_FALSE(harness::exists(target + "/data/last")) << "unpacking ended before the main program was held";
    ASSERT_NE(wait_for_entry(tmpdir, "data/last"), "");
    Clock::time_point unpacked = Clock::now();
    if (c.then != Then::hold) {
      ASSERT_TRUE(harness::wait_until_sleeping(process.pid())) << "the launcher ended without retrying";
    }
    if (c.then == Then::terminate) {
      process.signal(SIGTERM);
      ASSERT_TRUE(harness::wait_until_taken(process.pid(), SIGTERM));
    }
    if (c.then != Then::hold) close(writer);
    RunResult result = process.wait();
    double seconds = std::chrono::duration<double>(Clock::now() - unpacked).count();
    if (c.then == Then::hold) close(writer);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(harness::exists(report_path), c.then == Then::release) << "whether the main program ran";
    // Ten sleeps of 100 ms follow the end of the unpacking, so the
    // launcher cannot give up sooner on any machine. No upper bound: a
    // loaded machine stretches the retries, and a launcher that never
    // gave up would not have ended at all.
    if (c.then == Then::hold) {
      EXPECT_GE(seconds, 0.9);
    }
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
  }
}

TEST(RunConcurrency, ManyLaunchesInOneTmpdirAtOnce) {
  ScratchDirectory tmpdir;
  std::vector<std::unique_ptr<harness::Process>> processes;
  const int launches = 20;
  for (int i = 0; i < launches; i++) {
    processes.push_back(std::make_unique<harness::Process>(probe_launcher(),
                                                           in_tmpdir(tmpdir, {"exit", std::to_string(10 + i), "300"})));
  }
  for (int i = 0; i < launches; i++) {
    RunResult result = processes[i]->wait();
    EXPECT_EQ(result.status, 10 + i) << result.err;
  }
  EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
}

// ---------------------------------------------------------------------------

TEST(RunRemoval, SymbolicLinksAreRemovedNeverFollowed) {
  ScratchDirectory build;
  // A hundred levels of directories, climbed back one by one.
  std::string deep_name;
  for (int level = 0; level < 100; level++) deep_name += "d/";
  deep_name += "f";
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "removed by the signal handler's clean-up" : "removed after the wait");
    ScratchDirectory tmpdir;
    ScratchDirectory work;
    // The canary lies beside the target directory: a removal that followed
    // "up" would reach it too.
    const std::string canary = tmpdir / "canary";
    fs::create_directories(canary + "/inner");
    harness::write_file(canary + "/keep.txt", "keep");
    harness::write_file(canary + "/inner/deep.txt", "deep");
    EntryStream stream;
    stream.file("app", probe_program(), executable)
        .link("links/to-canary", canary)
        .link("links/to-canary-file", canary + "/keep.txt")
        .link("links/dangling", "no-such-target")
        .link("up", "..")
        .link("lib/nested/up-twice", "../../..")
        .file("lib/nested/file.txt", "unpacked")
        .file(deep_name, "deep");
    std::string launcher = harness::build_launcher(harness::block_of(stream), build.path(), by_signal ? "b" : "a");

    int status = -1;
    if (by_signal) {
      const std::string record = work / "signals";
      harness::Process process(launcher, in_tmpdir(tmpdir, {"trap", record, "0", "0"}));
      ASSERT_TRUE(wait_for_file(record + ".ready"));
      process.signal(SIGTERM);
      status = process.wait().status;
    } else {
      status = harness::run(launcher, in_tmpdir(tmpdir, {"exit", "0"})).status;
    }
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(harness::leftovers(tmpdir.path()).empty());
    EXPECT_EQ(harness::read_file(canary + "/keep.txt"), "keep");
    EXPECT_EQ(harness::read_file(canary + "/inner/deep.txt"), "deep");
  }
}

}  // namespace
