// The removal of a target directory, driven directly: whatever is renamed,
// replaced or mounted while it runs, it deletes nothing outside the tree it
// was given, and says when something stayed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/removal_walk.h"
#include "base/target_directory.h"
#include "payload/unpack.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

// What the hook does at a step; set per case.
std::function<void(RemovalStep, int, int)> step_action;
void run_step_action(RemovalStep step, int directory, int depth) {
  if (step_action) step_action(step, directory, depth);
}

RemovalWalk walk;

// root/outside/{canary, moved/canary} and root/tmp/top/a/b/c/... with files
// at every level; root/canary beside tmp.
struct Trees {
  harness::ScratchDirectory scratch;
  std::string outside = scratch / "outside";
  std::string tmp = scratch / "tmp";
  std::string top = tmp + "/top";

  Trees() {
    fs::create_directories(outside + "/moved");
    fs::create_directories(top + "/a/b/c/d");
    harness::write_file(outside + "/canary", "outside");
    harness::write_file(outside + "/moved/canary", "moved");
    harness::write_file(scratch / "canary", "root");
    harness::write_file(tmp + "/canary", "tmp");
    for (const char* level : {"", "/a", "/a/b", "/a/b/c", "/a/b/c/d"}) {
      harness::write_file(top + level + "/file", "ours");
      harness::write_file(top + level + "/zfile", "ours");
    }
  }
  // The canaries outside top, each still holding what it was written with.
  void expect_outside_intact() const {
    EXPECT_EQ(harness::read_file(outside + "/canary"), "outside");
    EXPECT_EQ(harness::read_file(outside + "/moved/canary"), "moved");
    EXPECT_EQ(harness::read_file(scratch / "canary"), "root");
    EXPECT_EQ(harness::read_file(tmp + "/canary"), "tmp");
  }
};

bool empty_tree(const std::string& path) {
  int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(top, 0);
  DirectoryIdentity identity;
  EXPECT_TRUE(identify_directory(top, &identity));
  removal_step_hook = run_step_action;
  bool emptied = empty_directory_by_identity(top, identity, &walk);
  removal_step_hook = nullptr;
  step_action = nullptr;
  return emptied;
}

TEST(Removal, DirectoriesMovedWhileItRunsStopItWithoutDeletingOutside) {
  struct Case {
    const char* what;
    int depth;  // where the move happens, once the walk has entered it
    std::function<void(const Trees&)> move;
  };
  const Case cases[] = {
      {"a directory moved out of the tree", 2,
       [](const Trees& t) { fs::rename(t.top + "/a/b", t.outside + "/moved/b"); }},
      {"a directory moved two levels up inside the tree", 3,
       [](const Trees& t) { fs::rename(t.top + "/a/b/c", t.top + "/c"); }},
      {"a directory moved up to the top's parent", 2, [](const Trees& t) { fs::rename(t.top + "/a/b", t.tmp + "/b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees trees;
    bool moved = false;
    step_action = [&](RemovalStep step, int, int depth) {
      if (step == removal_entered_directory && depth == c.depth && !moved) {
        c.move(trees);
        moved = true;
      }
    };
    EXPECT_FALSE(empty_tree(trees.top));
    EXPECT_TRUE(moved);
    EXPECT_TRUE(walk.stopped);
    trees.expect_outside_intact();
  }
}

TEST(Removal, AnOrdinaryTreeGoesWhole) {
  Trees trees;
  // Links to outside are removed as links.
  fs::create_symlink(trees.outside, trees.top + "/a/to-outside");
  fs::create_symlink("../../..", trees.top + "/a/b/up");
  // Directories without permissions for anyone.
  fs::create_directories(trees.top + "/locked/inner");
  harness::write_file(trees.top + "/locked/inner/file", "ours");
  chmod((trees.top + "/locked/inner").c_str(), 0);
  chmod((trees.top + "/locked").c_str(), 0500);
  std::string deep = trees.top;
  for (int level = 0; level < 300; level++) deep += "/d";
  fs::create_directories(deep);
  harness::write_file(deep + "/file", "deep");
  EXPECT_TRUE(empty_tree(trees.top));
  EXPECT_FALSE(walk.stopped);
  EXPECT_TRUE(fs::is_empty(trees.top));
  trees.expect_outside_intact();
}

TEST(Removal, AMountInsideIsNotEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Trees trees;
  const std::string mount_point = trees.top + "/a/mnt";
  fs::create_directories(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  harness::write_file(mount_point + "/canary", "mounted");
  EXPECT_FALSE(empty_tree(trees.top));
  EXPECT_FALSE(walk.stopped);
  EXPECT_EQ(harness::read_file(mount_point + "/canary"), "mounted");
  // Everything else went; the mount point and its parents stayed.
  EXPECT_FALSE(harness::exists(trees.top + "/a/b"));
  EXPECT_FALSE(harness::exists(trees.top + "/file"));
  ASSERT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0);
}

// The launcher's own directory, made and removed through the same module
// as a launch does, in a child process since the module's state is the
// process's. Returns what the removal wrote on standard error.
// With checked_parent, the directory's parent is held as a launch holds it.
std::string removal_in_child(const std::string& err_path, const std::function<void()>& before_removal,
                             const std::string& checked_parent = "") {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    if (!checked_parent.empty()) adopt_target_parent(open(checked_parent.c_str(), O_PATH | O_DIRECTORY), false);
    permit_target_directory();
    (void)create_target_directory_for_unpacking();
    before_removal();
    remove_target_directory();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return harness::read_file(err_path);
}

TEST(Removal, WhatStandsAtTheTargetPathLaterIsNotTheTargetDirectory) {
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const Trees&)> change;
    const char* expected_err;
  };
  const Case cases[] = {
      {"another directory moved to its path", false,
       [](const Trees& t) {
         fs::rename(t.top, t.outside + "/gone");
         fs::create_directories(t.top);
         harness::write_file(t.top + "/canary", "other");
       },
       "another directory stands at its path"},
      {"a mount placed on it", true,
       [](const Trees& t) {
         if (mount("tmpfs", t.top.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(3);
         harness::write_file(t.top + "/canary", "other");
       },
       "another directory stands at its path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    Trees trees;
    fs::remove_all(trees.top);
    snprintf(target_directory, sizeof target_directory, "%s", trees.top.c_str());
    std::string err = removal_in_child(trees.scratch / "err", [&] {
      harness::write_file(trees.top + "/ours", "ours");
      c.change(trees);
    });
    EXPECT_EQ(err, "Error, couldn't remove target directory '" + trees.top + "': " + c.expected_err + "\n");
    EXPECT_EQ(harness::read_file(trees.top + "/canary"), "other");
    trees.expect_outside_intact();
    if (c.needs_root) {
      // Below the mount, the directory that was made is emptied all the same.
      ASSERT_EQ(umount2(trees.top.c_str(), MNT_DETACH), 0);
      EXPECT_TRUE(fs::is_empty(trees.top));
    }
  }
}

// Renamed while the program ran (where others may write the parent,
// another user may put their own directory at its name): the tree is
// emptied through the descriptor held since its creation, and the emptied
// directory goes by its present name when that name in the checked parent
// is the directory itself. What stands at the old name is left alone.
TEST(Removal, ADirectoryRenamedInItsParentGoesByItsNewName) {
  struct Case {
    const char* what;
    std::function<void(const Trees&)> change;
    const char* renamed_to;  // relative to the scratch directory
    bool removed;            // else it stays, empty, and the line says so
  };
  auto plant_at_path = [](const Trees& t) {
    fs::create_directories(t.top);
    harness::write_file(t.top + "/canary", "other");
  };
  const Case cases[] = {
      {"renamed in its parent, another directory put at its name",
       [&](const Trees& t) {
         fs::rename(t.top, t.tmp + "/taken");
         plant_at_path(t);
       },
       "tmp/taken", true},
      {"renamed in its parent, nothing at its name", [](const Trees& t) { fs::rename(t.top, t.tmp + "/taken"); },
       "tmp/taken", true},
      {"moved out of its parent, another directory put at its name",
       [&](const Trees& t) {
         fs::rename(t.top, t.outside + "/gone");
         plant_at_path(t);
       },
       "outside/gone", false},
      // Its present name, but in another directory: what the checked parent
      // holds by that name is another directory, never removed.
      {"moved below its parent under its own name, another directory put at its name",
       [&](const Trees& t) {
         fs::create_directory(t.tmp + "/sub");
         fs::rename(t.top, t.tmp + "/sub/top");
         plant_at_path(t);
       },
       "tmp/sub/top", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees trees;
    fs::remove_all(trees.top);
    snprintf(target_directory, sizeof target_directory, "%s", trees.top.c_str());
    std::string err = removal_in_child(
        trees.scratch / "err",
        [&] {
          harness::write_file(trees.top + "/ours", "ours");
          fs::create_directories(trees.top + "/deeper");
          harness::write_file(trees.top + "/deeper/ours", "ours");
          c.change(trees);
        },
        trees.tmp);
    const std::string renamed = trees.scratch / c.renamed_to;
    if (c.removed) {
      EXPECT_EQ(err, "");
      EXPECT_FALSE(harness::exists(renamed));
    } else {
      EXPECT_EQ(err,
                "Error, couldn't remove target directory '" + trees.top + "': another directory stands at its path\n");
      EXPECT_TRUE(fs::is_empty(renamed));
    }
    if (harness::exists(trees.top)) {
      EXPECT_EQ(harness::read_file(trees.top + "/canary"), "other");
    }
    trees.expect_outside_intact();
  }
}

}  // namespace
