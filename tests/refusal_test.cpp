// A launch that cannot go on says what failed and why in one line, names
// what the user can act on, and leaves nothing it made.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount file systems and to be another user"

// A user of no group, with no entry in the user database.
constexpr uid_t stranger = 41017;

std::function<void()> as_stranger() { return harness::as_user(stranger); }

using Mount = harness::TmpfsMount;

const EntryStream program =
    EntryStream().file("run", "#!/bin/sh\necho ran\n", 1).file("data/big", std::string(300000, 'x'));

// Launchers that others may run, built with the check, which stores the
// entry stream's size and count.
struct Launchers {
  harness::ScratchDirectory scratch;
  std::string per_launch = scratch / "app";
  std::string cached = scratch / "cached";

  Launchers() {
    chmod(scratch.path().c_str(), 0755);
    harness::write_file(scratch / "app.payload", harness::block_of(program));
    for (const std::string& launcher : {per_launch, cached}) {
      std::vector<std::string> arguments = {"build", scratch / "app.payload", "-o", launcher};
      if (launcher == cached) arguments.push_back("--cached");
      RunResult built = harness::morvax(arguments);
      if (built.status != 0) throw std::runtime_error("build failed: " + built.err);
    }
  }

  RunResult launch(bool in_cache, const std::string& directory, bool stranger_runs) const {
    RunOptions options;
    options.env["TMPDIR"] = in_cache ? scratch.path() : directory;
    options.env["XDG_CACHE_HOME"] = in_cache ? directory : scratch / "unused-cache";
    if (stranger_runs) options.before_exec = as_stranger();
    return harness::run(in_cache ? cached : per_launch, options);
  }
};

TEST(Refusal, ADirectoryThatCannotBeEnteredOrWrittenIsNamedWithTheReason) {
  SKIP_UNLESS_ROOT();
  Launchers launchers;
  const std::string closed = launchers.scratch / "closed";  // the stranger's, not writable
  const std::string locked = launchers.scratch / "locked";  // the stranger's, not searchable
  fs::create_directories(locked + "/sub");
  fs::create_directories(closed);
  ASSERT_EQ(chown(closed.c_str(), stranger, stranger), 0);
  ASSERT_EQ(chown(locked.c_str(), stranger, stranger), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0500), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  Mount read_only(launchers.scratch / "read-only", MS_RDONLY, "mode=1777");
  ASSERT_FALSE(read_only.path.empty()) << "cannot mount a tmpfs";
  const std::string denied = "': Permission denied\n";
  const struct {
    const char* label;
    bool cached;
    std::string directory;  // TMPDIR, or XDG_CACHE_HOME for the cached launcher
    bool stranger_runs;
    std::string message;
  } cases[] = {
      {"a TMPDIR not writable", false, closed, true, "Error, couldn't create a directory in '" + closed + denied},
      {"a TMPDIR to make in one not writable", false, closed + "/new", true,
       "Error, couldn't create a directory in '" + closed + denied},
      {"a cache in one not writable", true, closed, true, "Error, couldn't create a directory in '" + closed + denied},
      {"a TMPDIR below one not searchable", false, locked + "/sub", true,
       "Error, couldn't enter directory '" + locked + denied},
      {"a cache below one not searchable", true, locked + "/sub", true,
       "Error, couldn't enter directory '" + locked + denied},
      {"a TMPDIR on a read-only file system", false, read_only.path, false,
       "Error, couldn't create a directory in '" + read_only.path + "': Read-only file system\n"},
      {"a TMPDIR to make on a read-only file system", false, read_only.path + "/new", false,
       "Error, couldn't create a directory in '" + read_only.path + "': Read-only file system\n"},
      {"a cache on a read-only file system", true, read_only.path, false,
       "Error, couldn't create a directory in '" + read_only.path + "': Read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult result = launchers.launch(c.cached, c.directory, c.stranger_runs);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
    EXPECT_TRUE(fs::is_empty(closed));
    EXPECT_TRUE(fs::is_empty(read_only.path));
  }
  chmod(locked.c_str(), 0700);
}

// Refused for the file system it would unpack on, a launch removes the
// directories it made on the way there (the cache's "morvax", a TMPDIR's
// missing levels), and only those.
TEST(Refusal, ALaunchRefusedForItsFileSystemLeavesNoDirectoryItMade) {
  SKIP_UNLESS_ROOT();
  Launchers launchers;
  const struct {
    const char* label;
    unsigned long flags;
    const char* options;
  } file_systems[] = {
      {"mounted noexec", MS_NOEXEC, "mode=1777"},
      {"too small", 0, "size=64k,mode=1777"},
  };
  for (const auto& file_system : file_systems) {
    SCOPED_TRACE(file_system.label);
    Mount mounted(launchers.scratch / file_system.label, file_system.flags, file_system.options);
    ASSERT_FALSE(mounted.path.empty()) << "cannot mount a tmpfs";
    // Something of the user's own on the way, which stays.
    fs::create_directories(mounted.path + "/kept");
    harness::write_file(mounted.path + "/kept/own", "mine");
    const struct {
      const char* label;
      bool cached;
      std::string directory;
    } cases[] = {
        {"a cache whose 'morvax' is missing", true, mounted.path},
        {"a cache whose levels are missing", true, mounted.path + "/a/b"},
        {"a cache below a directory of the user's", true, mounted.path + "/kept/cache"},
        {"a TMPDIR whose levels are missing", false, mounted.path + "/c/d"},
        {"a TMPDIR below a directory of the user's", false, mounted.path + "/kept/tmp"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      RunResult result = launchers.launch(c.cached, c.directory, false);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err.rfind("Error, '" + c.directory, 0), 0u) << result.err;
      EXPECT_EQ(harness::names_below(mounted.path), (std::vector<std::string>{"kept", "kept/own"}));
    }
  }
}

// A name's backslash is doubled, so "a\x0a" typed out and "a" followed by
// a newline print apart: in a launch's refusal and in `build`'s, which
// shows the launcher's line.
TEST(Refusal, NoTwoNamesPrintAlike) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\\x0a", "a\\\\x0a"}, {"a\n", "a\\x0a"}, {"a\\", "a\\\\"}, {"a\\\\", "a\\\\\\\\"}, {"a\x1b[2J", "a\\x1b[2J"},
  };
  std::set<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    harness::Sandbox sandbox;
    const std::string block =
        harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1).file(c.name + "/../../outside", ""));
    const std::string line =
        "Error, entry name '" + c.shown + "/../../outside' is not a path inside the target directory.";
    RunResult launched = sandbox.launch(sandbox.launcher(block, "app", {"--no-verify"}));
    EXPECT_EQ(launched.status, 2);
    EXPECT_EQ(launched.out + launched.err, line + "\n");
    lines.insert(launched.out + launched.err);
    harness::write_file(sandbox.scratch / "app.payload", block);
    RunResult built = harness::morvax({"build", sandbox.scratch / "app.payload", "-o", sandbox.scratch / "checked"});
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("would fail at launch: " + line + " ("), std::string::npos) << built.err;
  }
  EXPECT_EQ(lines.size(), std::size(cases));
}

}  // namespace
