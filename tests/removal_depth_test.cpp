// Removal and sweeps that finish: trees deeper than the walk records, more
// subdirectories that stay than it can skip, another removal of the same
// tree at the same time, and the leftovers of a per-launch template of the
// builder's own, found by the names it can produce.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/directory_identity.h"
#include "base/removal_walk.h"
#include "paths/template_names.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;
using harness::Sandbox;

constexpr unsigned char executable = 1;

// A shell main program: D is its directory.
EntryStream script(const std::string& body) {
  EntryStream stream;
  stream.file("run", "#!/bin/sh\nD=\"$(dirname \"$0\")\"\n" + body, executable);
  return stream;
}

// Made while the program runs, relative to descriptors: the whole path is
// far beyond PATH_MAX, where a shell's cd gives up.
void make_deep_tree(const std::string& top, int levels) {
  int directory = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (int level = 0; level < levels; level++) {
    ASSERT_EQ(mkdirat(directory, "a", 0700), 0) << level;
    int below = openat(directory, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(below, 0) << level;
    // A file beside each tenth level, so that each level has its own listing.
    if (level % 10 == 0) {
      int file = openat(directory, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
    close(directory);
    directory = below;
  }
  int file = openat(directory, "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(directory);
}

TEST(RemovalDepth, TreesDeeperThanTheRecordedLevelsAreRemoved) {
  for (int levels : {2050, 3000}) {
    SCOPED_TRACE(levels);
    Sandbox sandbox;
    EntryStream stream = script(": > \"$D/ready\"\nwhile [ ! -e \"$D/go\" ]; do sleep 0.02; done\nexit 3\n");
    harness::Process launch(sandbox.launcher(harness::block_of(stream)), [&] {
      RunOptions options;
      options.env["TMPDIR"] = sandbox.tmp;
      return options;
    }());
    std::string directory;
    harness::wait_until([&] {
      for (const std::string& name : sandbox.tmp_contents()) {
        if (harness::exists(sandbox.tmp + "/" + name + "/ready")) directory = sandbox.tmp + "/" + name;
      }
      return !directory.empty();
    });
    ASSERT_NE(directory, "");
    make_deep_tree(directory, levels);
    harness::write_file(directory + "/go", "");
    RunResult result = launch.wait();
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty()) << testing::PrintToString(sandbox.tmp_contents());
  }
}

// Another removal of the same tree while the launcher removes it: whatever
// vanished counts as removed, and nothing is reported.
TEST(RemovalDepth, AConcurrentRemovalPrintsNothing) {
  EntryStream stream = script(
      "cd \"$D\" || exit 99\nfor a in 1 2 3 4 5 6 7 8; do for b in 1 2 3 4 5 6 7 8; do mkdir -p t$a/u$b/v && "
      "touch t$a/u$b/f t$a/u$b/v/g; done; done\n"
      // Without the lock's descriptor, closed before the program ends: the
      // removal is the launcher's to do, not left to a holder of the lock.
      "(eval \"exec $MORVAX_TARGET_DIRECTORY_FD<&-\"; : > \"$D/closed\"; rm -rf \"$D\"/t* \"$D\"/t*) &\n"
      "while [ ! -e \"$D/closed\" ]; do :; done\nexit 3\n");
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    Sandbox sandbox;
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(stream)));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "");
    // The other removal may still be at work on what is left.
    EXPECT_TRUE(harness::wait_until([&] { return sandbox.tmp_contents().empty(); }))
        << testing::PrintToString(sandbox.tmp_contents());
  }
}

// Seventy subdirectories that cannot go: more than the walk can skip. It
// ends, and says why they stay, never that a directory was moved.
TEST(RemovalDepth, ManySubdirectoriesThatStayNameTheirCause) {
  if (geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  harness::ScratchDirectory scratch;
  const std::string top = scratch / "top";
  for (int i = 0; i < 70; i++) {
    std::string sub = top + "/d" + std::to_string(i);
    fs::create_directories(sub);
    harness::write_file(sub + "/frozen", "x");
  }
  RunResult frozen = harness::shell("chattr +i '" + top + "'/d*/frozen 2>&1");
  if (frozen.status != 0) GTEST_SKIP() << "no immutable files on this file system: " << frozen.out;
  int descriptor = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  DirectoryIdentity identity;
  ASSERT_TRUE(identify_directory(descriptor, &identity));
  static RemovalWalk walk;
  EXPECT_FALSE(empty_directory_by_identity(descriptor, identity, &walk));
  EXPECT_FALSE(walk.stopped);
  EXPECT_EQ(walk.first_error, EPERM);
  harness::shell("chattr -i '" + top + "'/d*/frozen");
}

TEST(TemplateLeftoverNames, WhatATemplatesLastComponentCanProduce) {
  struct Case {
    const char* piece;
    const char* name;
    bool matches;
    long pid;
  };
  const Case cases[] = {
      {"myapp_{PID}_{RANDOM}", "myapp_1234_AbCdEfGhIjK", true, 1234},
      {"myapp_{pid}_{random}", "myapp_7_-_-_-_-_-_-", true, 7},
      {"myapp_{PID}_{RANDOM}", "myapp_1234_AbCdEfGhIj", false, 0},   // ten random characters
      {"myapp_{PID}_{RANDOM}", "myapp__AbCdEfGhIjK", false, 0},      // no process id
      {"myapp_{PID}_{RANDOM}", "myApp_1234_AbCdEfGhIjK", false, 0},  // literal text as it is
      {"myapp_{PID}_{RANDOM}", "myapp_1234_AbCdEfGhIjK.x", false, 0},
      {"myapp_{PID}_{RANDOM}", "my-app_1234_AbCdEfGhIjK", false, 0},
      {"{PID}{TIME_US}", "12345000123", true, 12345},  // the pid ends where six digits remain
      {"{PID}{TIME_US}", "00123", false, 0},
      {"run-{TIME}", "run-1797490025_8372", true, 0},
      {"run-{TIME}", "run-1797490025_", false, 0},
      {"run-{TIME}", "run-1797490025_1234567", false, 0},
      {"x{TIME_US}y", "x000042y", true, 0},
      {"x{TIME_US}y", "x00042y", false, 0},
      {"onefile_{PID}_{TIME_US}_{RANDOM}", "onefile_1234_000123_AbCdEfGhIjK", true, 1234},
      {"onefile_{PID}_{TIME_US}_{RANDOM}", "onefile_1234_00123_AbCdEfGhIjK", false, 0},
      {"plain", "plain", false, 0},  // nothing per launch
      {"", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.piece) + " / " + c.name);
    long pid = -1;
    EXPECT_EQ(is_template_leftover_name(c.name, c.piece, &pid), c.matches);
    if (c.matches) {
      EXPECT_EQ(pid, c.pid);
    }
  }
  for (const char* piece : {"a_{PID}", "{RANDOM}", "x{time}y"})
    EXPECT_TRUE(template_piece_is_sweepable(piece)) << piece;
  for (const char* piece : {"plain", "{PROGRAM_BASE}_{PID}", "{HOME}_{PID}", ""}) {
    EXPECT_FALSE(template_piece_is_sweepable(piece)) << piece;
  }
}

// Launches of a template of the builder's own killed outright: a later
// launch sweeps their directories, and only names the template can produce.
TEST(TemplateSweep, ACustomTemplatesKilledDirectoriesAreSwept) {
  Sandbox sandbox;
  EntryStream stream = script(": > \"$READY_FILE\"\nwhile [ ! -e \"$GO_FILE\" ]; do sleep 0.05; done\nexit 3\n");
  const std::string app = harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "app",
                                                  {"--target-dir", "{TEMP}/myapp_{PID}_{RANDOM}"});
  std::vector<std::string> killed;
  // The orphaned programs come to this process, which reaps them: once one
  // is reaped, nothing of it holds its directory's lock any more.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (int i = 0; i < 2; i++) {
    const std::string go = sandbox.scratch / ("go" + std::to_string(i));
    RunOptions options;
    options.env["READY_FILE"] = sandbox.scratch / ("ready" + std::to_string(i));
    options.env["GO_FILE"] = go;
    options.env["TMPDIR"] = sandbox.tmp;
    harness::Process launch(app, options);
    ASSERT_TRUE(harness::wait_for_file(sandbox.scratch / ("ready" + std::to_string(i))));
    launch.signal(SIGKILL);
    // The program outlives its launcher, holding its output open: it ends
    // now, and its lock with it.
    harness::write_file(go, "");
    launch.wait();
    // The launcher is reaped: the only child left is its program.
    waitpid(-1, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  harness::write_file(sandbox.scratch / "never", "");
  for (const std::string& name : sandbox.tmp_contents()) killed.push_back(name);
  ASSERT_EQ(killed.size(), 2u) << testing::PrintToString(killed);
  // Names the template could not have produced, and one of another template.
  const std::vector<std::string> kept = {"myapp_123_short", "myapp_x_AbCdEfGhIjK", "myapp_1_AbCdEfGhIjK.old",
                                         "other_123_AbCdEfGhIjK"};
  for (const std::string& name : kept) fs::create_directories(sandbox.tmp + "/" + name + "/inside");
  for (const std::string& name : sandbox.tmp_contents()) harness::age(sandbox.tmp + "/" + name, 120);

  RunOptions options;
  options.env["READY_FILE"] = sandbox.scratch / "ready-later";
  options.env["GO_FILE"] = sandbox.scratch / "never";
  RunResult later = sandbox.launch(app, options);
  EXPECT_EQ(later.status, 3) << later.err;
  std::vector<std::string> left = sandbox.tmp_contents();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  // Where no launch could mark its directory, a sweep cannot tell them
  // from the user's own directories of those names: they stay.
  const std::string probe = sandbox.scratch / "attribute-probe";
  fs::create_directory(probe);
  if (setxattr(probe.c_str(), "user.morvax-probe", "1", 1, 0) != 0) {
    expected.insert(expected.end(), killed.begin(), killed.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
