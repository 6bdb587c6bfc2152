// What `morvax build` can set for the program without a wrapper script
// (its environment, its arguments, its argv[0], how its signals are
// relayed), the checks of the file system before anything is unpacked,
// and the directory held by processes the program leaves running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

// Prints its argv[0], its arguments and what the settings give it.
EntryStream reporting_program() {
  EntryStream stream;
  stream.file("bin/report",
              "#!/bin/sh\n"
              "echo \"argv0=$0\"\n"
              "for a in \"$@\"; do echo \"arg=$a\"; done\n"
              "echo \"FOO=$FOO\"\n"
              "echo \"KEPT=$KEPT\"\n"
              "echo \"DIR=$MORVAX_TARGET_DIRECTORY\"\n"
              "[ -f \"$MORVAX_TARGET_DIRECTORY/bin/report\" ] && echo found-itself\n",
              1);
  return stream;
}

std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

TEST(LaunchSettings, EnvironmentArgumentsAndArgv0ReachTheProgram) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    harness::Sandbox sandbox;
    std::vector<std::string> options = {"--env", "FOO={DIR}/lib:{dir}", "--env",   "KEPT=set", "--arg", "first",
                                        "--arg", "{DIR}/second",        "--argv0", "program"};
    if (cached) options.push_back("--cached");
    std::string launcher =
        harness::build_launcher(harness::block_of(reporting_program()), sandbox.scratch.path(), "app", options);
    RunOptions run;
    run.arguments = {"user 1", "{DIR}"};
    run.env["FOO"] = "inherited";
    run.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
    RunResult result = sandbox.launch(launcher, run);
    ASSERT_EQ(result.status, 0) << result.err;
    // The directory the program runs from, as the program saw it.
    std::string out = result.out;
    size_t at = out.find("DIR=");
    ASSERT_NE(at, std::string::npos) << out;
    std::string directory = out.substr(at + 4, out.find('\n', at) - at - 4);
    if (cached) {
      EXPECT_EQ(directory.rfind(sandbox.scratch / "cache/morvax/app-", 0), 0u) << directory;
    } else {
      EXPECT_EQ(directory.rfind(sandbox.tmp + "/onefile_", 0), 0u) << directory;
    }
    // A script's $0 is its own path.
    EXPECT_EQ(out, lines({"argv0=" + directory + "/bin/report", "arg=first", "arg=" + directory + "/second",
                          "arg=user 1", "arg={DIR}", "FOO=" + directory + "/lib:" + directory, "KEPT=set",
                          "DIR=" + directory, "found-itself"}));
  }
}

// The directory's descriptor the program inherits is named in
// MORVAX_TARGET_DIRECTORY_FD in every launch: per-launch, cached when it
// unpacks and when it finds the kept tree. Where others may write the
// parent, MORVAX_TARGET_DIRECTORY names the directory through the
// launcher's descriptor (/proc/<launcher pid>/fd/<n>), else by its path.
TEST(LaunchSettings, TheProgramIsToldTheDescriptorOfItsDirectoryInEveryLaunch) {
  EntryStream stream;
  stream.file("bin/where",
              "#!/bin/sh\n"
              "echo \"dir=$MORVAX_TARGET_DIRECTORY\"\n"
              "echo \"fd=$MORVAX_TARGET_DIRECTORY_FD\"\n"
              "echo \"fd-names=$(readlink /proc/$$/fd/$MORVAX_TARGET_DIRECTORY_FD)\"\n"
              "echo \"real=$(readlink -f \"$MORVAX_TARGET_DIRECTORY\")\"\n"
              "echo \"parent=$MORVAX_ONEFILE_PARENT\"\n",
              1);
  const std::string block = harness::block_of(stream);
  for (bool shared : {false, true}) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(std::string(cached ? "cached" : "per-launch") + (shared ? ", --allow-shared-temp" : ""));
      harness::Sandbox sandbox;
      std::vector<std::string> build;
      if (cached) build.push_back("--cached");
      if (shared) build.push_back("--allow-shared-temp");
      std::string launcher = harness::build_launcher(block, sandbox.scratch.path(), "app", build);
      RunOptions options;
      options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
      // A cached launcher unpacks, then runs the kept tree.
      for (int launch = 0; launch < (cached ? 2 : 1); launch++) {
        SCOPED_TRACE(launch == 0 ? "first launch" : "second launch");
        RunResult result = sandbox.launch(launcher, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::map<std::string, std::string> said;
        for (const std::string& line : harness::lines_of(result.out)) {
          said[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
        ASSERT_FALSE(said["fd"].empty()) << result.out;
        const std::string real = said["real"];
        EXPECT_EQ(said["fd-names"], real);
        EXPECT_EQ(real.rfind(cached ? sandbox.scratch / "cache/morvax/app-" : sandbox.tmp + "/onefile_", 0), 0u)
            << real;
        EXPECT_EQ(said["dir"], shared ? "/proc/" + said["parent"] + "/fd/" + said["fd"] : real);
      }
      EXPECT_TRUE(sandbox.tmp_contents().empty());
    }
  }
}

// A native program sees the argv[0] it is given (a script sees its own path
// as $0 whatever it is given).
TEST(LaunchSettings, Argv0IsTheLaunchersPathOrTheProgramsOwn) {
  harness::Sandbox sandbox;
  EntryStream stream;
  stream.file("bin/probe", harness::probe_program(), 1);
  const std::string block = harness::block_of(stream);
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "--argv0 program" : "default");
    std::string launcher = harness::build_launcher(
        block, sandbox.scratch.path(), own ? "own" : "default",
        own ? std::vector<std::string>{"--argv0", "program", "--arg", "a"} : std::vector<std::string>{});
    RunOptions options;
    options.arguments = {"x"};
    RunResult result = sandbox.launch(launcher, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> printed = harness::lines_of(result.out);
    ASSERT_GE(printed.size(), 2u) << result.out;
    if (own) {
      EXPECT_EQ(printed[0].rfind("argv[0]=" + sandbox.tmp + "/onefile_", 0), 0u) << printed[0];
      EXPECT_EQ(printed[0].substr(printed[0].size() - 10), "/bin/probe");
      EXPECT_EQ(printed[1], "argv[1]=a");
      EXPECT_EQ(printed[2], "argv[2]=x");
    } else {
      EXPECT_EQ(printed[0], "argv[0]=" + fs::canonical(launcher).string());
      EXPECT_EQ(printed[1], "argv[1]=x");
    }
  }
}

// --env-prepend and --env-append join their value to what the program
// would inherit with ":", or set it alone where that is unset or empty;
// in order, each to what the settings before it left, --env among them.
TEST(LaunchSettings, ValuesAddedToInheritedVariables) {
  EntryStream stream;
  stream.file("bin/paths",
              "#!/bin/sh\n"
              "echo \"P=${P-unset}\"\n"
              "echo \"Q=${Q-unset}\"\n"
              "echo \"R=${R-unset}\"\n",
              1);
  struct Case {
    std::string what;
    std::optional<std::string> inherited;  // P and Q as the program would inherit them
    std::string p;
    std::string q;
  };
  const Case cases[] = {
      {"set", "/usr/bin", "<dir>/bin:/usr/bin:/last", "/usr/bin:<dir>/lib"},
      {"unset", std::nullopt, "<dir>/bin:/last", "<dir>/lib"},
      {"empty", "", "<dir>/bin:/last", "<dir>/lib"},
  };
  for (bool cached : {false, true}) {
    harness::Sandbox sandbox;
    std::vector<std::string> options = {"--env-prepend", "P={DIR}/bin", "--env-append", "Q={DIR}/lib",  "--env-append",
                                        "P=/last",       "--env",       "R=a",          "--env-append", "R=b"};
    if (cached) options.push_back("--cached");
    std::string launcher = harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "app", options);
    // A cached launcher's first launch unpacks, its second finds the kept tree.
    for (int launch = 0; launch < 2; launch++) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(cached ? "cached" : "per-launch") + ", launch " + std::to_string(launch + 1) +
                     ", inherited " + c.what);
        RunOptions run;
        run.env["P"] = c.inherited;
        run.env["Q"] = c.inherited;
        run.env["R"] = std::nullopt;
        run.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
        RunResult result = sandbox.launch(launcher, run);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string& out = result.out;
        size_t at = out.find("P=");
        ASSERT_NE(at, std::string::npos) << out;
        // The directory the program ran from, as its P shows it.
        std::string directory = out.substr(at + 2, out.find("/bin", at) - at - 2);
        auto with_directory = [&](std::string text) {
          for (size_t place; (place = text.find("<dir>")) != std::string::npos;) text.replace(place, 5, directory);
          return text;
        };
        EXPECT_EQ(out, lines({"P=" + with_directory(c.p), "Q=" + with_directory(c.q), "R=a:b"}));
        if (cached) {
          EXPECT_EQ(directory.rfind(sandbox.scratch / "cache/morvax/app-", 0), 0u) << directory;
        } else {
          EXPECT_EQ(directory.rfind(sandbox.tmp + "/onefile_", 0), 0u) << directory;
        }
      }
    }
  }
}

TEST(LaunchSettings, BadSettingsAreRefusedWhenBuilding) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_program()));
  const std::vector<std::vector<std::string>> refused = {
      {"--env", "NOEQUALS"},        {"--env", "=value"},   {"--env", "A={HOME}"},         {"--env", "A={DIR"},
      {"--arg", "{PID}"},           {"--argv0", "itself"}, {"--signals", "all"},          {"--grace", "-1"},
      {"--grace", "1.5"},           {"--grace", "86401"},  {"--env-prepend", "NOEQUALS"}, {"--env-append", "=x"},
      {"--env-append", "A={TEMP}"},
  };
  for (const std::vector<std::string>& options : refused) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    std::vector<std::string> arguments = {"build", scratch / "app.payload", "-o", scratch / "app"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    RunResult result = harness::morvax(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("morvax: error: " + options[0], 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(scratch / "app"));
  }
}

// Handles SIGTERM slowly, as a service that shuts down cleanly does.
EntryStream slow_service(const std::string& marker) {
  EntryStream stream;
  stream.file("service",
              "#!/bin/sh\n"
              "trap 'echo term; sleep 1; echo stopped; exit 7' TERM\n"
              "trap 'echo int; exit 9' INT\n"
              "touch " +
                  marker +
                  "\n"
                  "while :; do sleep 0.05; done\n",
              1);
  return stream;
}

TEST(LaunchSettings, TransparentSignalsReachTheProgramAsThemselves) {
  harness::Sandbox sandbox;
  std::string marker = sandbox.scratch / "ready";
  std::string launcher = harness::build_launcher(harness::block_of(slow_service(marker)), sandbox.scratch.path(),
                                                 "service", {"--signals", "transparent"});
  RunOptions options;
  options.env["TMPDIR"] = sandbox.tmp;
  harness::Process launch(launcher, options);
  ASSERT_TRUE(harness::wait_for_file(marker));
  launch.signal(SIGTERM);
  RunResult result = launch.wait();
  // Its own clean shutdown, never cut off.
  EXPECT_EQ(result.out, "term\nstopped\n");
  EXPECT_EQ(result.status, 7);
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// The grace period, given or not, with each kind of signals:
// supervision_test.cpp.

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount the file systems"

using Mount = harness::TmpfsMount;

TEST(LaunchSettings, AFileSystemThatCannotTakeTheLaunchIsRefusedBeforeUnpacking) {
  SKIP_UNLESS_ROOT();
  harness::ScratchDirectory scratch;
  EntryStream stream = reporting_program();
  stream.file("data/big", std::string(300000, 'x'));
  // Built with its check, which stores the entry stream's size and count.
  harness::write_file(scratch / "app.payload", harness::block_of(stream));
  std::string launcher = scratch / "app";
  ASSERT_EQ(harness::morvax({"build", scratch / "app.payload", "-o", launcher}).status, 0);
  struct Case {
    const char* label;
    unsigned long flags;
    const char* options;
    std::string message;  // after "Error, '<dir>'"
  };
  const std::vector<Case> cases = {
      {"mounted noexec", MS_NOEXEC, "mode=1777",
       " is on a file system mounted noexec: set TMPDIR to a directory where programs may run.\n"},
      {"too small", 0, "size=64k,mode=1777", " has too little free space for the application (65536 bytes free, "},
      {"too few inodes", 0, "nr_inodes=3,mode=1777", " has too few free inodes for the application ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Mount tmp(scratch / c.label, c.flags, c.options);
    ASSERT_FALSE(tmp.path.empty()) << "cannot mount a tmpfs";
    RunOptions options;
    options.env["TMPDIR"] = tmp.path;
    RunResult result = harness::run(launcher, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error, '" + tmp.path + "'" + c.message, 0), 0u) << result.err;
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
}

// Opens fifo for writing, once its reader has opened it, and closes it: the
// reader sees the end of its input. False when no reader came.
bool release_reader(const std::string& fifo) {
  bool released = false;
  harness::wait_until([&] {
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      close(writer);
      released = true;
    }
    return released || errno != ENXIO;
  });
  return released;
}

// Whatever reads fifo when the test ends, a failed one included, is let go.
struct ReaderReleasedAtEnd {
  std::string fifo;
  ~ReaderReleasedAtEnd() {
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
};

// Waits until no process runs the file at path (the launcher and any
// copy of it that waits on its own); false when one still runs at the
// harness's hang guard.
bool wait_until_none_runs(const std::string& path) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return false;
  return harness::wait_until([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      struct stat image;
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (stat(("/proc/" + pid + "/exe").c_str(), &image) == 0 && image.st_dev == file.st_dev &&
          image.st_ino == file.st_ino) {
        return false;
      }
    }
    return true;
  });
}

// Runs launcher, whose program leaves a holder of its directory blocked on
// reading fifo; signal_number, when not 0, goes to the launcher once the
// program has created ready. Whatever holds the launcher's output open
// keeps wait() from returning: the holder is then released at the
// harness's hang guard and *output_closed is false.
RunResult launch_leaving_holder(const std::string& launcher, RunOptions options, const std::string& fifo,
                                const std::string& ready, int signal_number, bool* output_closed) {
  harness::Process launch(launcher, options);
  if (signal_number != 0) {
    if (!harness::wait_for_file(ready)) {
      *output_closed = false;
      return {};
    }
    launch.signal(signal_number);
  }
  std::future<RunResult> ended = std::async(std::launch::async, [&launch] { return launch.wait(); });
  *output_closed = ended.wait_for(harness::hang_guard) == std::future_status::ready;
  if (!*output_closed) (void)release_reader(fifo);
  return ended.get();
}

// A process the program starts and leaves running keeps the directory
// while it holds the descriptor it inherited, and reads its files; the
// launcher ends at once with the program's status, its output closed.
// Once the last holder has ended the directory goes, with no later launch,
// and nothing of the launch runs on. Also when the program is a shell
// killed once its grace is over, whose child outlives it.
TEST(LaunchSettings, ADirectoryHeldWhenTheProgramEndsGoesWithItsLastHolder) {
  struct Case {
    std::string what;
    std::string script;
    std::vector<std::string> build_options;
    int signal_number;  // sent to the launcher once the holder runs, or 0
    int status;
  };
  // Reads the FIFO to its end, then a file of the directory.
  const std::string holder = "cat \"$FIFO\" \"$MORVAX_TARGET_DIRECTORY/data\" </dev/null >\"$OUT\" 2>/dev/null &\n";
  const std::vector<Case> cases = {
      {"a holder left running", "#!/bin/sh\n" + holder + "echo started\nexit 7\n", {}, 0, 7},
      {"a holder that outlives its shell, killed when its grace is over",
       "#!/bin/sh\ntrap '' INT\n" + holder + "echo started\n: > \"$READY\"\nwait\n",
       {"--grace", "0"},
       SIGTERM,
       128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::Sandbox sandbox;
    const std::string fifo = sandbox.scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ReaderReleasedAtEnd released{fifo};
    EntryStream stream;
    stream.file("run", c.script, 1);
    stream.file("data", "still here\n");
    const std::string launcher =
        harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "app", c.build_options);
    RunOptions options;
    options.env["TMPDIR"] = sandbox.tmp;
    options.env["FIFO"] = fifo;
    options.env["OUT"] = sandbox.scratch / "read";
    options.env["READY"] = sandbox.scratch / "ready";
    bool output_closed = false;
    RunResult result =
        launch_leaving_holder(launcher, options, fifo, sandbox.scratch / "ready", c.signal_number, &output_closed);
    EXPECT_TRUE(output_closed) << "the launcher's output stayed open while the holder ran";
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "started\n");
    EXPECT_EQ(result.err, "");
    // The program has ended, the holder has not: its directory stays.
    const std::vector<std::string> left = sandbox.tmp_contents();
    ASSERT_EQ(left.size(), 1u);
    const std::string directory = sandbox.tmp + "/" + left[0];
    EXPECT_TRUE(harness::exists(directory + "/data"));
    ASSERT_TRUE(release_reader(fifo));
    EXPECT_TRUE(harness::wait_for_removal(directory)) << "the directory stayed after its holder ended";
    // The holder read its file before its end, the removal came after.
    EXPECT_EQ(harness::read_file(sandbox.scratch / "read"), "still here\n");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    EXPECT_TRUE(wait_until_none_runs(launcher));
  }
}

// What waits for the holder removes the directory it made and nothing
// else: a directory put at its name while the holder runs stays, with
// everything in it.
TEST(LaunchSettings, ADirectoryPutAtTheHeldOnesNameStays) {
  harness::Sandbox sandbox;
  const std::string fifo = sandbox.scratch / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ReaderReleasedAtEnd released{fifo};
  EntryStream stream;
  stream.file("run", "#!/bin/sh\ncat \"$FIFO\" </dev/null >/dev/null 2>&1 &\n", 1);
  const std::string launcher = sandbox.launcher(harness::block_of(stream));
  RunOptions options;
  options.env["TMPDIR"] = sandbox.tmp;
  options.env["FIFO"] = fifo;
  bool output_closed = false;
  RunResult result = launch_leaving_holder(launcher, options, fifo, "", 0, &output_closed);
  EXPECT_TRUE(output_closed);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> left = sandbox.tmp_contents();
  ASSERT_EQ(left.size(), 1u);
  const std::string name = sandbox.tmp + "/" + left[0];
  ASSERT_EQ(rename(name.c_str(), (sandbox.tmp + "/moved").c_str()), 0);
  fs::create_directories(name + "/inside");
  harness::write_file(name + "/inside/kept", "other\n");
  ASSERT_TRUE(release_reader(fifo));
  ASSERT_TRUE(wait_until_none_runs(launcher));
  EXPECT_EQ(harness::read_file(name + "/inside/kept"), "other\n");
}

}  // namespace
