// The launch's check of free space and inodes counts what the unpacked tree
// takes on the file system: whole blocks for each file, directory and
// link, an inode for each directory too. Counted in stream bytes and
// entries, a tree of many small files passed the check on a file system
// too small for it and then failed half-unpacked. Run as root, on small
// tmpfs mounts of the test's own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

// A tmpfs of its own, unmounted at the end.
struct SmallFileSystem : harness::TmpfsMount {
  SmallFileSystem(const std::string& where, const std::string& options) : harness::TmpfsMount(where, 0, options) {}
};

// The program and then count small files, each in a directory of its own
// when spread.
EntryStream small_files(int count, bool spread) {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho ran\n", 1);
  for (int i = 0; i < count; i++) {
    // Joined to an lvalue: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // the insertion into a temporary.
    const std::string number = std::to_string(i);
    std::string name = spread ? "d" + number + "/f" : "share/f" + number;
    stream.file(name, "x");
  }
  return stream;
}

TEST(Room, ATreeIsCountedInBlocksAndInodesBeforeAnythingIsUnpacked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount small file systems";
  harness::ScratchDirectory scratch;
  struct Case {
    const char* label;
    const char* mount_options;
    EntryStream stream;
    std::string refusal;  // after "Error, '<dir>'"; empty: it runs
  };
  // 512 KiB is 128 blocks of 4 KiB: a file of one byte takes one of them.
  const std::vector<Case> cases = {
      {"200 one-byte files in 512 KiB: 16 KiB of stream, 800 KiB of blocks", "size=512k,mode=1777",
       small_files(200, false), " has too little free space for the application (524288 bytes free, "},
      {"40 one-byte files in 512 KiB", "size=512k,mode=1777", small_files(40, false), ""},
      {"20 files in 20 directories, 30 inodes: 21 entries, 43 inodes", "nr_inodes=30,mode=1777", small_files(20, true),
       " has too few free inodes for the application (29 inodes free, 43 needed): "},
      {"10 files in 10 directories, 30 inodes", "nr_inodes=30,mode=1777", small_files(10, true), ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "app" + std::to_string(number++);
    // Built with its check, which stores what the tree takes.
    harness::write_file(scratch / (name + ".payload"), harness::block_of(c.stream));
    const std::string launcher = scratch / name;
    RunResult built = harness::morvax({"build", scratch / (name + ".payload"), "-o", launcher});
    ASSERT_EQ(built.status, 0) << built.err;
    SmallFileSystem tmp(scratch / (name + "-tmp"), c.mount_options);
    if (tmp.error != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(tmp.error);
    RunOptions options;
    options.env["TMPDIR"] = tmp.path;
    RunResult result = harness::run(launcher, options);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "ran\n");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err.rfind("Error, '" + tmp.path + "'" + c.refusal, 0), 0u) << result.err;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
}

}  // namespace
