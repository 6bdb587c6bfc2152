// What `morvax build` can set for the program without a wrapper script
// (its environment, its arguments, its argv[0], how its signals are
// relayed), the checks of the file system before anything is unpacked,
// and the directory left to processes the program leaves running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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
    std::vector<std::string> options = {"--env", "FOO={DIR}/lib:{dir}", "--env", "KEPT=set", "--arg", "first",
                                        "--arg", "{DIR}/second", "--argv0", "program"};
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
    std::string launcher = harness::build_launcher(block, sandbox.scratch.path(), own ? "own" : "default",
                                                   own ? std::vector<std::string>{"--argv0", "program", "--arg", "a"}
                                                       : std::vector<std::string>{});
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

TEST(LaunchSettings, BadSettingsAreRefusedWhenBuilding) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_program()));
  const std::vector<std::vector<std::string>> refused = {
      {"--env", "NOEQUALS"},   {"--env", "=value"},      {"--env", "A={HOME}"}, {"--env", "A={DIR"},
      {"--arg", "{PID}"},      {"--argv0", "itself"},    {"--signals", "all"},  {"--grace", "-1"},
      {"--grace", "1.5"},      {"--grace", "86401"},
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
              "touch " + marker + "\n"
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

// Transparent signals with a grace period given: each signal reaches the
// program as itself, and the first interrupt it is sent starts the grace
// period, after which the program is killed. Without one given, the
// program is never killed. Each program says which signal it got, then
// starts its own long sleep: one that would outlast the grace period is
// cut off; one longer than the default grace period ends by itself where
// nothing kills it.
TEST(LaunchSettings, AGracePeriodGivenWithTransparentSignalsEndsInAKill) {
  struct Case {
    const char* what;
    std::vector<std::string> build;
    int signal_number;
    const char* after;  // what the program does once it got a signal
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"transparent, --grace 1", {"--signals", "transparent", "--grace", "1"}, SIGTERM, "exec sleep 1000",
       128 + SIGKILL, "term\n"},
      {"transparent, --grace 1, SIGINT", {"--signals", "transparent", "--grace", "1"}, SIGINT, "exec sleep 1000",
       128 + SIGKILL, "int\n"},
      {"transparent, no --grace", {"--signals", "transparent"}, SIGTERM, "sleep 6; echo done; exit 7", 7,
       "term\ndone\n"},
      // Not an interrupt: a service reloads on it, and no grace period starts.
      {"transparent, --grace 1, SIGHUP", {"--signals", "transparent", "--grace", "1"}, SIGHUP,
       "sleep 2; echo done; exit 7", 7, "hup\ndone\n"},
      {"relay, --grace 1", {"--grace", "1"}, SIGTERM, "exec sleep 1000", 128 + SIGKILL, "int\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::Sandbox sandbox;
    std::string marker = sandbox.scratch / "ready";
    EntryStream stream;
    stream.file("service",
                "#!/bin/sh\n"
                "got=\n"
                "trap 'echo term; got=1' TERM\n"
                "trap 'echo int; got=1' INT\n"
                "trap 'echo hup; got=1' HUP\n"
                "touch " + marker + "\n"
                "while [ -z \"$got\" ]; do sleep 0.05; done\n" +
                    c.after + "\n",
                1);
    std::string launcher =
        harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "service", c.build);
    RunOptions options;
    options.env["TMPDIR"] = sandbox.tmp;
    harness::Process launch(launcher, options);
    ASSERT_TRUE(harness::wait_for_file(marker));
    launch.signal(c.signal_number);
    RunResult result = launch.wait();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

TEST(LaunchSettings, TheGracePeriodIsTheBuildersToChoose) {
  harness::Sandbox sandbox;
  EntryStream stream;
  std::string marker = sandbox.scratch / "ready";
  stream.file("stubborn", "#!/bin/sh\ntrap '' INT\ntouch " + marker + "\nwhile :; do sleep 0.05; done\n", 1);
  std::string launcher = harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "stubborn",
                                                 {"--grace", "1"});
  RunOptions options;
  options.env["TMPDIR"] = sandbox.tmp;
  harness::Process launch(launcher, options);
  ASSERT_TRUE(harness::wait_for_file(marker));
  auto interrupted = std::chrono::steady_clock::now();
  launch.signal(SIGTERM);
  RunResult result = launch.wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
  EXPECT_EQ(result.status, 128 + SIGKILL);
  // Well before the five seconds of the default, whatever the load.
  EXPECT_LT(seconds, 4.0);
  EXPECT_GE(seconds, 0.9);
}

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount the file systems"

// A tmpfs of its own, unmounted at the end.
struct Mount {
  std::string path;
  Mount(const std::string& where, unsigned long flags, const std::string& options) : path(where) {
    fs::create_directories(path);
    if (mount("none", path.c_str(), "tmpfs", flags, options.c_str()) != 0) path.clear();
  }
  ~Mount() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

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

// A process the program starts and leaves running keeps the directory
// while it holds the descriptor it inherited; once it has ended, a later
// launch's sweep removes the directory.
TEST(LaunchSettings, ABackgroundProcessKeepsItsFiles) {
  harness::Sandbox sandbox;
  std::string go = sandbox.scratch / "go";
  std::string read = sandbox.scratch / "read";
  EntryStream stream;
  stream.file("run",
              "#!/bin/sh\n"
              "d=\"$MORVAX_TARGET_DIRECTORY\"\n"
              "setsid sh -c 'while [ ! -e \"$1\" ]; do sleep 0.02; done; cat \"$2/data\" > \"$3\"' sh " + go +
                  " \"$d\" " + read + " </dev/null >/dev/null 2>&1 &\n"
              "echo started\n",
              1);
  stream.file("data", "still here\n");
  std::string launcher = sandbox.launcher(harness::block_of(stream));
  RunResult result = sandbox.launch(launcher);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "started\n");
  EXPECT_EQ(result.err, "");
  // The main program has ended; its directory is still there.
  std::vector<std::string> left = sandbox.tmp_contents();
  ASSERT_EQ(left.size(), 1u);
  harness::write_file(go, "");
  ASSERT_TRUE(harness::wait_for_file(read));
  // Read whole once the writer has closed it.
  for (int i = 0; i < 500 && harness::read_file(read) != "still here\n"; i++) usleep(10000);
  EXPECT_EQ(harness::read_file(read), "still here\n");
  // The background process is gone when the directory is free to lock;
  // then, old enough, it goes with the next launch.
  for (int i = 0; i < 500; i++) {
    RunResult probe = harness::shell("flock -n " + sandbox.tmp + "/" + left[0] + " true");
    if (probe.status == 0) break;
    usleep(10000);
  }
  struct timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimes((sandbox.tmp + "/" + left[0]).c_str(), old), 0);
  RunResult later = sandbox.launch(launcher);
  EXPECT_EQ(later.status, 0) << later.err;
  for (int i = 0; i < 500 && !sandbox.tmp_contents().empty(); i++) usleep(10000);
  std::vector<std::string> after = sandbox.tmp_contents();
  EXPECT_TRUE(std::find(after.begin(), after.end(), left[0]) == after.end());
}

}  // namespace
