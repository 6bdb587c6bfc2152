// A launcher made set-user-ID or set-group-ID (chown root; chmod 4755)
// would run its program with root's privileges and the caller's
// environment: the caller's PYTHONPATH picks the code, TMPDIR where root
// writes. It refuses to start so, before it reads any variable or makes
// anything. Run as root, with a throw-away user (a uid without an entry in
// the user database) as the caller.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

constexpr uid_t caller = 41011;

// Why set-id bits would not take effect here, or empty.
std::string why_set_id_cannot_take_effect(const std::string& directory) {
  if (geteuid() != 0) return "needs root, to give a launcher to root and run it as another user";
  struct statvfs status;
  if (statvfs(directory.c_str(), &status) == 0 && (status.f_flag & ST_NOSUID) != 0) {
    return "the scratch directory's file system is mounted nosuid";
  }
  // A process started with no_new_privs (some containers) gains nothing
  // from set-id bits, nor do its children.
  std::ifstream process_status("/proc/self/status");
  for (std::string line; std::getline(process_status, line);) {
    if (line.rfind("NoNewPrivs:", 0) == 0 && line.find('1') != std::string::npos) {
      return "this process runs with no_new_privs, under which set-id bits take no effect";
    }
  }
  return "";
}

// Every directory from "/" to path must let the caller through.
std::string unreachable_step(const std::string& path) {
  for (fs::path step = fs::path(path); step != step.root_path(); step = step.parent_path()) {
    struct stat status;
    if (stat(step.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return step.string();
  }
  return "";
}

TEST(SecureStart, ASetIdLauncherRefusesBeforeAnythingIsReadOrMade) {
  harness::ScratchDirectory scratch;
  if (std::string why = why_set_id_cannot_take_effect(scratch.path()); !why.empty()) GTEST_SKIP() << why;
  chmod(scratch.path().c_str(), 0755);
  if (std::string step = unreachable_step(scratch.path()); !step.empty()) {
    GTEST_SKIP() << "'" << step << "' does not let another user through to the scratch directory";
  }
  // The program leaves a mark; the caller's TMPDIR is a shared one like
  // /tmp (root's, sticky), which root trusts as well: without the refusal
  // the launch makes its directory there and runs the program as root.
  const std::string marks = scratch / "marks";
  fs::create_directory(marks);
  chmod(marks.c_str(), 0777);
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\ntouch \"" + marks + "/ran-as-$(id -u)\"\necho ran\n", 1);
  const std::string built = harness::build_launcher(harness::block_of(stream), scratch.path());
  struct Case {
    const char* label;
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {
      {"set-user-ID root", 04755, true},
      {"set-group-ID root", 02755, true},
      {"both", 06755, true},
      {"neither (the control: the caller's own launch runs)", 0755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string launcher = scratch / ("launcher-" + std::to_string(c.mode));
    fs::copy_file(built, launcher);
    // chown clears set-id bits: the mode comes after it.
    ASSERT_EQ(chown(launcher.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(launcher.c_str(), c.mode), 0);
    const std::string tmp = scratch / ("tmp-" + std::to_string(c.mode));
    fs::create_directory(tmp);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);

    RunOptions options;
    options.env["TMPDIR"] = tmp;
    options.env["XDG_CACHE_HOME"] = tmp + "/cache";
    options.before_exec = harness::as_user(caller);
    RunResult result = harness::run(launcher, options);
    if (c.refused) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "Error, this launcher was started set-user-ID, set-group-ID or with file capabilities, which it "
                "refuses: its program would run with the caller's environment.\n");
      EXPECT_TRUE(fs::is_empty(marks)) << "the program ran";
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "ran\n");
      EXPECT_TRUE(fs::exists(marks + "/ran-as-" + std::to_string(caller)));
      fs::remove(marks + "/ran-as-" + std::to_string(caller));
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << "the launch left something in TMPDIR";
  }
}

// MORVAX_LAUNCHER is not read either: a set-id launcher neither lists,
// nor says its version, nor extracts (as root, where the caller names).
TEST(SecureStart, ASetIdLauncherTakesNoRequestOfMorvaxLauncher) {
  harness::ScratchDirectory scratch;
  if (std::string why = why_set_id_cannot_take_effect(scratch.path()); !why.empty()) GTEST_SKIP() << why;
  chmod(scratch.path().c_str(), 0755);
  if (std::string step = unreachable_step(scratch.path()); !step.empty()) {
    GTEST_SKIP() << "'" << step << "' does not let another user through to the scratch directory";
  }
  const std::string shared = scratch / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 0777);
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\ntouch \"" + shared + "/ran\"\n", 1);
  const std::string launcher = harness::build_launcher(harness::block_of(stream), scratch.path());
  ASSERT_EQ(chown(launcher.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);
  for (const std::string& request :
       std::vector<std::string>{"list", "version", "extract:" + shared + "/out", "bogus"}) {
    SCOPED_TRACE(request);
    RunOptions options;
    options.env["MORVAX_LAUNCHER"] = request;
    options.env["TMPDIR"] = shared;
    options.before_exec = harness::as_user(caller);
    RunResult result = harness::run(launcher, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error, this launcher was started set-user-ID, set-group-ID or with file capabilities, which it "
              "refuses: its program would run with the caller's environment.\n");
    EXPECT_TRUE(fs::is_empty(shared)) << "the launcher made or ran something";
  }
}

}  // namespace
