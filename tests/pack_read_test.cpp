// What `morvax pack` reads: a file written to while it is read (its size or
// times changed) is refused; a main program that cannot be run is refused;
// links that point outside the directory are packed as they are, with a
// warning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/common.h"
#include "cli/pack.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

using harness::morvax;

struct timespec change_time(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_ctim;
}

TEST(PackRead, AFileChangedWhileItIsReadIsRefused) {
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> change;  // between the read and the check
  };
  const std::vector<Case> cases = {
      {"appended to",
       [](const std::string& path) {
         int file = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(file, "more", 4), 4);
         close(file);
       }},
      {"truncated", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 10), 0); }},
      {"modification time set",
       [](const std::string& path) {
         const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      // Only the change time moves: the mode is changed until the clock has
      // ticked past the time the file was last changed.
      {"mode changed",
       [](const std::string& path) {
         struct timespec before = change_time(path);
         int round = 0;
         EXPECT_TRUE(harness::wait_until([&] {
           EXPECT_EQ(chmod(path.c_str(), round++ % 2 ? 0644 : 0640), 0);
           struct timespec now = change_time(path);
           return now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec;
         })) << "the change time never moved";
       }},
  };
  const std::string content(3 << 20, 'c');  // several pieces
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::ScratchDirectory scratch;
    std::string path = scratch / "data";
    harness::write_file(path, content);
    int file = open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    uint64_t announced = 0;
    std::string read;
    bool changed = false;
    try {
      read_unchanged_file(
          file, path, [&](uint64_t size) { announced = size; },
          [&](const char* bytes, size_t count) { read.append(bytes, count); }, [&] { c.change(path); });
    } catch (const Failure& failure) {
      changed = true;
      EXPECT_EQ(std::string(failure.what()), "'" + path + "' changed while it was being packed");
    }
    close(file);
    EXPECT_TRUE(changed);
    EXPECT_EQ(announced, content.size());
  }
}

TEST(PackRead, AnUnchangedFileIsReadWholeThroughItsDescriptor) {
  harness::ScratchDirectory scratch;
  std::string content;
  for (int i = 0; i < 300000; i++) content += static_cast<char>('a' + i % 23);
  harness::write_file(scratch / "data", content);
  int file = open((scratch / "data").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // Renamed away and replaced after the open: the descriptor's file is read.
  fs::rename(scratch / "data", scratch / "moved");
  harness::write_file(scratch / "data", "another file");
  uint64_t announced = 0;
  std::string read;
  read_unchanged_file(
      file, scratch / "data", [&](uint64_t size) { announced = size; },
      [&](const char* bytes, size_t count) { read.append(bytes, count); });
  close(file);
  EXPECT_EQ(announced, content.size());
  EXPECT_EQ(read, content);
}

TEST(PackRead, AMainProgramWithoutTheOwnerExecuteBitIsRefused) {
  for (mode_t mode : {0644, 0655}) {
    SCOPED_TRACE(mode);
    harness::ScratchDirectory scratch;
    fs::create_directories(scratch / "tree/bin");
    harness::write_file(scratch / "tree/bin/app", "#!/bin/sh\n", mode);
    fs::create_directories(scratch / "out");
    for (const char* command : {"pack", "onefile"}) {
      harness::RunResult packed = morvax({command, scratch / "tree", "-o", scratch / "out/app", "--main", "bin/app"});
      EXPECT_EQ(packed.status, 1);
      EXPECT_EQ(packed.err, "morvax: error: main program '" + (scratch / "tree") +
                                "/bin/app' has no owner-execute bit; a launcher could not run it\n");
      EXPECT_TRUE(fs::is_empty(scratch / "out"));
    }
  }
}

// A main program that is a link is run as what it leads to in the
// unpacked tree: a link to nothing, round in a loop, or to what is not an
// executable file there would fail at every launch.
TEST(PackRead, AMainProgramThatIsALinkALauncherCouldNotRunIsRefused) {
  harness::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  fs::create_directories(tree + "/bin");
  fs::create_directories(tree + "/cache");
  harness::write_file(tree + "/bin/real", "#!/bin/sh\necho real\n", 0755);
  harness::write_file(tree + "/notes.txt", "text\n", 0644);
  harness::write_file(tree + "/cache/real", "#!/bin/sh\n", 0755);
  struct Case {
    std::string target;
    std::vector<std::string> more;  // options beyond --main
    std::string reason;             // empty: packed, and the launcher runs it
  } cases[] = {
      {"missing", {}, "which names nothing in '" + tree + "'"},
      {"run", {}, "which leads round in a loop"},
      {"notes.txt", {}, "which leads to 'notes.txt', a file not marked executable"},
      {"bin", {}, "which leads to a directory"},
      {"notes.txt/x", {}, "whose way passes through the file 'notes.txt'"},
      // What is left out is not there when the launcher runs.
      {"cache/real", {"--exclude", "cache"}, "which names nothing in '" + tree + "'"},
      {"bin/real", {}, ""},
      {"./bin/../bin/real", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(tree + "/run");
    fs::create_symlink(c.target, tree + "/run");
    fs::create_directories(scratch / "out");
    for (const char* command : {"pack", "onefile"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> arguments = {command, tree, "-o", scratch / "out/app", "--main", "run"};
      arguments.insert(arguments.end(), c.more.begin(), c.more.end());
      harness::RunResult packed = morvax(arguments);
      if (c.reason.empty()) {
        EXPECT_EQ(packed.status, 0) << packed.err;
        continue;
      }
      EXPECT_EQ(packed.status, 1);
      EXPECT_EQ(packed.err, "morvax: error: main program '" + tree + "/run' is a symbolic link to '" + c.target +
                                "', " + c.reason + "; a launcher could not run it\n");
      EXPECT_TRUE(fs::is_empty(scratch / "out"));
    }
    if (c.reason.empty()) {
      harness::Sandbox sandbox;
      EXPECT_EQ(sandbox.launch(scratch / "out/app").out, "real\n");
    }
    fs::remove_all(scratch / "out");
  }
}

TEST(PackRead, LinksOutsideTheDirectoryArePackedAsTheyAreWithAWarning) {
  harness::ScratchDirectory scratch;
  std::string tree = scratch / "tree";
  fs::create_directories(tree + "/a/b");
  harness::write_file(tree + "/main", "#!/bin/sh\n", 0755);
  struct Link {
    std::string name;
    std::string target;
    std::string warning;  // empty: none
  };
  const std::vector<Link> links = {
      {"a/b/up-two", "../../main", ""},
      {"a/b/dotted", "./.././b/../../a", ""},
      {"a/sibling", "b", ""},
      {"absolute", "/etc/passwd", "has an absolute target"},
      {"a/b/out", "../../../x", "leads outside '" + tree + "'"},
      {"a/b/out-and-back", "../../../tree/main", "leads outside '" + tree + "'"},
      {"parent", "..", "leads outside '" + tree + "'"},
  };
  for (const Link& link : links) fs::create_symlink(link.target, tree + "/" + link.name);
  harness::RunResult packed = morvax({"pack", tree, "-o", scratch / "out.payload", "--main", "main"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // One line for each, in the order of the payload.
  std::string warnings;
  for (const char* name : {"a/b/out", "a/b/out-and-back", "absolute", "parent"}) {
    for (const Link& link : links) {
      if (link.name == name) {
        warnings += "morvax: warning: link '" + tree + "/" + link.name + "' -> '" + link.target + "' " + link.warning +
                    "; packed as it is\n";
      }
    }
  }
  EXPECT_EQ(packed.err, warnings);
  harness::RunResult listed = morvax({"list", scratch / "out.payload"});
  for (const Link& link : links) {
    EXPECT_NE(listed.out.find(" " + link.name + " -> " + link.target + "\n"), std::string::npos) << listed.out;
  }
}

}  // namespace
