// The removal of a large tree on threads: the pass that empties its
// subtrees side by side, driven directly, and whole launches of trees
// large enough for it, which end every way a launch ends. Whatever the
// threads do, nothing outside the tree is touched, no link is followed,
// and what the pass leaves the walk removes or names.
#include "base/removal_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/removal_walk.h"
#include "base/target_directory.h"
#include "payload/unpack.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/test_architecture.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;
using harness::Sandbox;

// A directory outside every tree, that links in the trees point at.
struct Canary {
  std::string root;
  explicit Canary(const std::string& path) : root(path) {
    fs::create_directories(root + "/inner");
    harness::write_file(root + "/keep.txt", "keep");
    harness::write_file(root + "/inner/deep.txt", "deep");
  }
  // Owned by user and read-only: a removal as user that followed a link
  // could change its modes and then remove it.
  void give_to(uid_t user) const {
    for (const std::string& name :
         {std::string("/inner/deep.txt"), std::string("/keep.txt"), std::string("/inner"), std::string("")}) {
      if (lchown((root + name).c_str(), user, user) != 0) throw std::runtime_error("lchown");
    }
    chmod((root + "/inner").c_str(), 0555);
    chmod(root.c_str(), 0555);
  }
  bool intact() const {
    return harness::exists(root + "/keep.txt") && harness::read_file(root + "/keep.txt") == "keep" &&
           harness::exists(root + "/inner/deep.txt") && harness::read_file(root + "/inner/deep.txt") == "deep";
  }
};

// The regular files below root, by their names below it.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->symlink_status().type() == fs::file_type::regular) files.push_back(fs::relative(it->path(), root).string());
  }
  return files;
}

// top/lib/m<i>/s<j>/{f<k>, d/f<k>} and files beside each level, links out
// of the tree at every level, a read-only subtree, and one subtree that
// refuses everyone but root (which the pass cannot enter as another user
// and leaves to the walk).
void make_large_tree(const std::string& top, const std::string& canary) {
  for (int i = 0; i < 12; i++) {
    const std::string module = top + "/lib/m" + std::to_string(i);
    for (int j = 0; j < 4; j++) {
      const std::string sub = module + "/s" + std::to_string(j);
      fs::create_directories(sub + "/d");
      for (int k = 0; k < 4; k++) {
        harness::write_file(sub + "/f" + std::to_string(k), "ours");
        harness::write_file(sub + "/d/f" + std::to_string(k), "ours");
      }
      fs::create_symlink(canary, sub + "/d/to-canary");
    }
    harness::write_file(module + "/init", "ours");
  }
  harness::write_file(top + "/bin", "ours");
  fs::create_symlink(canary, top + "/to-canary");
  fs::create_symlink(canary + "/keep.txt", top + "/lib/to-canary-file");
  fs::create_symlink("../..", top + "/lib/m0/up");
  fs::create_directories(top + "/ro/inner");
  harness::write_file(top + "/ro/inner/file", "ours");
  chmod((top + "/ro/inner").c_str(), 0555);
  chmod((top + "/ro").c_str(), 0555);
  chmod((top + "/lib/m5").c_str(), 0);
}

// The path of an open descriptor.
std::string path_of(int descriptor) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  ssize_t length = readlink(link, path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// What the removal hook does on the threads: the first thread to enter a
// directory below watched renames from to to, at whatever depth of its walk
// that directory is (the subtree a thread walks depends on the cores the
// pass splits the tree for).
struct MoveOnEntry {
  std::string watched, from, to;
  std::atomic<bool> moved{false};
};
MoveOnEntry* move_on_entry = nullptr;
void move_when_entered(RemovalStep step, int directory, int) {
  MoveOnEntry* move = move_on_entry;
  if (step != removal_entered_directory || move == nullptr || move->moved) return;
  bool expected = false;
  if (path_of(directory).rfind(move->watched + "/", 0) == 0 && move->moved.compare_exchange_strong(expected, true)) {
    (void)rename(move->from.c_str(), move->to.c_str());
  }
}

bool enough_threads() { return removal_thread_count() >= 2; }

// Opens path and runs the pass on it, then, with empty_after, the walk.
struct PassOutcome {
  bool pass = false;
  bool walk = false;
};
PassOutcome remove_on_threads(const std::string& path, bool walk_after) {
  int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(top, 0);
  DirectoryIdentity identity;
  EXPECT_TRUE(identify_directory(top, &identity));
  PassOutcome outcome;
  outcome.pass = empty_subtrees_on_threads(top, identity);
  if (!walk_after) {
    close(top);
    return outcome;
  }
  static RemovalWalk walk;
  outcome.walk = empty_directory_by_identity(top, identity, &walk);
  return outcome;
}

TEST(RemovalThreads, ThePassEmptiesTheSubtreesAndTheWalkTheRest) {
  if (!enough_threads()) GTEST_SKIP() << "one core: a removal starts no thread";
  harness::ScratchDirectory scratch;
  Canary canary(scratch / "canary");
  const std::string top = scratch / "tmp/top";
  make_large_tree(top, canary.root);
  // The pass alone: every file went but those of the subtree that refuses
  // everyone, which only the walk makes accessible.
  EXPECT_TRUE(remove_on_threads(top, false).pass);
  EXPECT_TRUE(canary.intact());
  chmod((top + "/lib/m5").c_str(), 0700);
  std::vector<std::string> left = files_below(top);
  chmod((top + "/lib/m5").c_str(), 0);
  for (const std::string& name : left) EXPECT_EQ(name.rfind("lib/m5/", 0), 0u) << name;
  EXPECT_FALSE(harness::exists(top + "/to-canary"));
  EXPECT_FALSE(harness::exists(top + "/lib/m0/s0/d/to-canary"));
  // Then the walk, over what is left.
  PassOutcome outcome = remove_on_threads(top, true);
  EXPECT_TRUE(outcome.pass);
  EXPECT_TRUE(outcome.walk);
  EXPECT_TRUE(fs::is_empty(top));
  EXPECT_TRUE(canary.intact());
}

// A directory moved out of the tree while a thread empties what is below
// it: the subtree a thread walks, or a directory the pass listed. The pass
// says so, as the walk says it stopped, and nothing that stood outside
// goes.
TEST(RemovalThreads, ADirectoryMovedOutWhileItIsEmptiedEndsThePass) {
  if (!enough_threads()) GTEST_SKIP() << "one core: a removal starts no thread";
  for (const char* moved : {"lib/m3/s1", "lib/m3"}) {
    SCOPED_TRACE(moved);
    harness::ScratchDirectory scratch;
    Canary canary(scratch / "canary");
    const std::string top = scratch / "tmp/top";
    make_large_tree(top, canary.root);
    fs::create_directories(scratch / "outside");
    harness::write_file(scratch / "outside/beside", "outside");
    MoveOnEntry move;
    move.watched = top + "/lib/m3/s1";
    move.from = top + "/" + moved;
    move.to = scratch / "outside/moved";
    move_on_entry = &move;
    removal_step_hook = move_when_entered;
    PassOutcome outcome = remove_on_threads(top, false);
    removal_step_hook = nullptr;
    move_on_entry = nullptr;
    EXPECT_TRUE(move.moved);
    EXPECT_FALSE(outcome.pass);
    EXPECT_EQ(harness::read_file(scratch / "outside/beside"), "outside");
    EXPECT_TRUE(canary.intact());
    chmod((top + "/lib/m5").c_str(), 0700);
  }
}

// Most of a tree in one flat directory, of more names than one listing
// reads, beside a few subtrees and a file at the top.
void make_flat_tree(const std::string& top) {
  const std::string long_name(120, 'n');
  fs::create_directories(top + "/flat");
  for (int i = 0; i < 600; i++) harness::write_file(top + "/flat/" + long_name + std::to_string(i), "ours");
  for (int i = 0; i < 6; i++) {
    const std::string module = top + "/lib/m" + std::to_string(i);
    fs::create_directories(module + "/d");
    for (int k = 0; k < 4; k++) harness::write_file(module + "/d/f" + std::to_string(k), "ours");
    harness::write_file(module + "/init", "ours");
  }
  harness::write_file(top + "/bin", "ours");
}

// The files of a flat directory are shared out among the threads, each
// listing the directory while the others unlink from it: between them
// they remove every one, and each directory goes once emptied, so that
// the pass alone leaves the top empty. What the tree's files become
// meanwhile (links out of the tree, new files, a directory in a file's
// place) the pass removes as links or leaves to the walk, and nothing
// outside goes.
TEST(RemovalThreads, AFlatDirectoryIsSharedOutAndGoesWhole) {
  if (!enough_threads()) GTEST_SKIP() << "one core: a removal starts no thread";
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "its entries changed as the first share starts" : "as it was made");
    harness::ScratchDirectory scratch;
    Canary canary(scratch / "canary");
    const std::string top = scratch / "tmp/top";
    const std::string flat = top + "/flat";
    make_flat_tree(top);
    // Made outside the tree and renamed into it, since the other shares
    // unlink from it meanwhile.
    const std::string staging = scratch / "staging";
    fs::create_directories(staging);
    for (int i = 0; i < 100; i++) {
      fs::create_symlink(i % 2 == 0 ? canary.root : canary.root + "/keep.txt", staging + "/" + std::to_string(i));
    }
    fs::create_directories(staging + "/directory/inner");
    harness::write_file(staging + "/directory/inner/f", "ours");
    for (int i = 0; i < 50; i++) harness::write_file(staging + "/late" + std::to_string(i), "ours");
    static std::atomic<bool> done;
    static std::atomic<int> failed;
    static std::string watched, staged;
    done = !changed;
    failed = 0;
    watched = flat;
    staged = staging;
    removal_step_hook = [](RemovalStep step, int directory, int) {
      bool expected = false;
      if (step != removal_sharing_files || path_of(directory) != watched ||
          !done.compare_exchange_strong(expected, true)) {
        return;
      }
      const std::string name = watched + "/" + std::string(120, 'n');
      for (int i = 0; i < 100; i++) {
        failed += rename((staged + "/" + std::to_string(i)).c_str(), (name + std::to_string(i)).c_str()) != 0;
      }
      (void)unlink((name + "100").c_str());
      failed += rename((staged + "/directory").c_str(), (name + "100").c_str()) != 0;
      for (int i = 0; i < 50; i++) {
        const std::string late = "/late" + std::to_string(i);
        failed += rename((staged + late).c_str(), (watched + late).c_str()) != 0;
      }
    };
    PassOutcome outcome = remove_on_threads(top, false);
    removal_step_hook = nullptr;
    EXPECT_TRUE(done);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(outcome.pass);
    EXPECT_TRUE(canary.intact());
    if (!changed) {
      EXPECT_TRUE(fs::is_empty(top)) << testing::PrintToString(harness::names_below(top));
    }
    outcome = remove_on_threads(top, true);
    EXPECT_TRUE(outcome.pass);
    EXPECT_TRUE(outcome.walk);
    EXPECT_TRUE(fs::is_empty(top));
    EXPECT_TRUE(canary.intact());
  }
}

// The launcher's removal of a target directory it expects to be large, in
// a child process as a launch does it: what the pass met is the launch's
// line, a move (the walk then does not run) as a file that cannot go
// (which the walk meets again and names), and nothing else stays.
TEST(RemovalThreads, TheLaunchsLineNamesWhatThePassMet) {
  if (!enough_threads()) GTEST_SKIP() << "one core: a removal starts no thread";
  struct Case {
    const char* what;
    bool moves;  // else an immutable file
    const char* reason;
  };
  const Case cases[] = {
      {"a directory moved out", true, "a directory in it was moved or replaced while it was removed"},
      {"an immutable file", false, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::ScratchDirectory scratch;
    Canary canary(scratch / "canary");
    const std::string top = scratch / "tmp/top";
    const std::string frozen = top + "/lib/m3/s1/d/f0";
    fs::create_directories(scratch / "tmp");
    fs::create_directories(scratch / "outside");
    snprintf(target_directory, sizeof target_directory, "%s", top.c_str());
    const std::string err_path = scratch / "err";
    MoveOnEntry move;
    move.watched = top + "/lib/m3/s1";
    move.from = top + "/lib/m3";
    move.to = scratch / "outside/moved";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      permit_target_directory();
      (void)create_target_directory_for_unpacking();
      make_large_tree(top, canary.root);
      if (c.moves) {
        move_on_entry = &move;
        removal_step_hook = move_when_entered;
      } else if (geteuid() != 0 || harness::shell("chattr +i '" + frozen + "' 2>&1").status != 0) {
        _exit(77);
      }
      expect_large_target_directory();
      remove_target_directory();
      _exit(!c.moves || move.moved ? 0 : 3);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) continue;  // no immutable files here
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(harness::read_file(err_path),
              "Error, couldn't remove target directory '" + top + "': " + c.reason + "\n");
    EXPECT_TRUE(canary.intact());
    if (!c.moves) {
      EXPECT_EQ(files_below(top), std::vector<std::string>{"lib/m3/s1/d/f0"});
      harness::shell("chattr -i '" + frozen + "'");
    }
    chmod((top + "/lib/m5").c_str(), 0700);
  }
}

// ---------------------------------------------------------------------------
// Whole launches of a tree of more entries than a launch removes on one
// thread, unpacked in one frame and in several.

constexpr unsigned char executable = 1;
constexpr uid_t other_user = 65534;

// 12 * 4 * 24 files and their directories, links out of the tree, and the
// main program run, whose body is script (its interpreter missing unless
// runnable).
EntryStream large_stream(const std::string& script, const std::string& canary, bool runnable = true) {
  EntryStream stream;
  const std::string interpreter = runnable ? "/bin/sh" : "/no/such/sh";
  stream.file("run", "#!" + interpreter + "\nD=\"$(dirname \"$0\")\"\n" + script, executable);
  for (int i = 0; i < 12; i++) {
    for (int j = 0; j < 4; j++) {
      const std::string sub = "lib/m" + std::to_string(i) + "/s" + std::to_string(j);
      for (int k = 0; k < 24; k++) stream.file(sub + "/f" + std::to_string(k), "unpacked");
      stream.link(sub + "/to-canary", canary);
    }
  }
  stream.link("to-canary-file", canary + "/keep.txt").link("lib/up", "..");
  return stream;
}

// What the program leaves: files in a directory of its own, links to
// outside, a read-only subtree and a subtree no one may enter.
const std::string leaves_behind =
    "mkdir -p \"$D/made/ro/inner\" \"$D/lib/m2/s1/locked/in\" && touch \"$D/made/ro/inner/f\" \"$D/made/g\" "
    "\"$D/lib/m2/s1/locked/in/f\" &&\n"
    "ln -s \"$CANARY\" \"$D/made/to-canary\" && chmod 555 \"$D/made/ro/inner\" \"$D/made/ro\" \"$D/lib/m7\" &&\n"
    "chmod 0 \"$D/lib/m2/s1/locked\" \"$D/lib/m9\" || exit 99\n";

// The same tree packed with --frames: unpacked on threads.
std::string framed_block(const EntryStream& stream, const Sandbox& sandbox) {
  const std::string unpacked = sandbox.scratch / "unpacked";
  const std::string block = sandbox.scratch / "framed.payload";
  fs::remove_all(unpacked);
  fs::create_directories(unpacked);
  const std::string plain =
      harness::build_launcher(harness::block_of(stream), sandbox.scratch.path(), "plain", {"--no-verify"});
  RunOptions options;
  options.env["MORVAX_LAUNCHER"] = "extract:" + unpacked + "/tree";
  RunResult extracted = harness::run(plain, options);
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  RunResult packed =
      harness::morvax({"pack", unpacked + "/tree", "-o", block, "--main", "run", "--frames", "4", "--level", "1"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return harness::read_file(block);
}

TEST(RunRemoval, ALargeTreeGoesWholeHoweverTheLaunchEnds) {
  struct Case {
    std::string what;
    std::string script;
    bool runnable;
    int signal_number;  // to the launcher once the program is ready
    int status;
    std::string err;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"the program ends", leaves_behind + "exit 3\n", true, 0, 3, ""},
      {"the program is interrupted",
       leaves_behind + "trap 'exit 5' INT\n: > \"$READY\"\nwhile :; do sleep 0.05; done\n", true, SIGTERM, 5, ""},
      // A writer without the lock's descriptor goes on writing while the
      // launcher removes the tree, until its directory is gone (by echo:
      // a failed redirection of the special built-in ":" ends the shell).
      {"a writer goes on writing",
       leaves_behind +
           "(eval \"exec $MORVAX_TARGET_DIRECTORY_FD<&-\"; i=0; : > \"$D/lib/m4/s0/w0\"; : > \"$READY\";\n"
           " while echo x > \"$D/lib/m4/s0/w$i\"; do i=$((i+1)); done 2>/dev/null; : > \"$DONE\") >/dev/null 2>&1 &\n"
           "while [ ! -e \"$READY\" ]; do :; done\nexit 3\n",
       true, 0, 3, ""},
      // Another removal of the same tree at the same time.
      {"a concurrent removal",
       "(eval \"exec $MORVAX_TARGET_DIRECTORY_FD<&-\"; : > \"$READY\"; rm -rf \"$D/lib\"; : > \"$DONE\") "
       ">/dev/null 2>&1 &\nwhile [ ! -e \"$READY\" ]; do :; done\nexit 3\n",
       true, 0, 3, ""},
      {"the program cannot start", "exit 0\n", false, 0, 2,
       "Error, couldn't launch child \\(exec\\): the main program's interpreter '/no/such/sh' does not exist: No "
       "such file or directory\n"},
  };
  for (bool framed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (framed ? ", unpacked on threads" : ", unpacked in one frame"));
      // qemu-user runs vfork as fork: a failed execv is not the launcher's
      // to report there.
      if (!c.runnable && harness::testing_aarch64()) continue;
      Sandbox sandbox;
      Canary canary(sandbox.scratch / "canary");
      const std::string marks = sandbox.scratch / "marks";
      fs::create_directories(marks);
      RunOptions options;
      if (geteuid() == 0) {
        // As another user, whom permissions stop as they stop the users
        // who ship with it.
        canary.give_to(other_user);
        ASSERT_EQ(chmod(sandbox.scratch.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(sandbox.tmp.c_str(), other_user, other_user), 0);
        ASSERT_EQ(chown(marks.c_str(), other_user, other_user), 0);
        options.before_exec = harness::as_user(other_user);
      }
      const EntryStream stream = large_stream(c.script, canary.root, c.runnable);
      const std::string block = framed ? framed_block(stream, sandbox) : harness::block_of(stream);
      const std::string launcher = sandbox.launcher(
          block, "app", c.runnable ? std::vector<std::string>{} : std::vector<std::string>{"--no-verify"});
      options.env["TMPDIR"] = sandbox.tmp;
      options.env["CANARY"] = canary.root;
      options.env["READY"] = marks + "/ready";
      options.env["DONE"] = marks + "/done";
      RunResult result;
      if (c.signal_number != 0) {
        harness::Process launch(launcher, options);
        ASSERT_TRUE(harness::wait_for_file(marks + "/ready"));
        launch.signal(c.signal_number);
        result = launch.wait();
      } else {
        result = harness::run(launcher, options);
      }
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
      // A writer or another removal ends once the tree is gone.
      if (c.script.find("$DONE") != std::string::npos) {
        EXPECT_TRUE(harness::wait_for_file(marks + "/done"));
      }
      EXPECT_TRUE(sandbox.tmp_contents().empty()) << testing::PrintToString(sandbox.tmp_contents());
      EXPECT_TRUE(canary.intact());
      EXPECT_NE(result.status, 125) << "cannot become another user";
    }
  }
}

}  // namespace
