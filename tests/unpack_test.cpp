// Entry unpacking end to end: the tree a launcher makes, byte for byte and
// mode for mode, and the names and links it refuses.
#include "payload/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "payload/reader.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;

EntryStream copying_main() {
  EntryStream stream;
  stream.file("main", harness::copy_tree_script(), 1);
  return stream;
}

harness::RunResult launch(const harness::Sandbox& sandbox, const EntryStream& stream, mode_t umask = 022) {
  harness::RunOptions options;
  options.umask = umask;
  return sandbox.launch(sandbox.launcher(harness::block_of(stream)), options);
}

// A stream that fails at launch, which build refuses: its launcher is
// built without the check.
harness::RunResult launch_refused(const harness::Sandbox& sandbox, const EntryStream& stream) {
  return sandbox.launch(sandbox.launcher(harness::block_of(stream), "app", {"--no-verify"}));
}

TEST(Unpack, FileContentsAroundTheChunkAndWindowSizesArriveWhole) {
  const std::vector<size_t> sizes = {0, 1, 32767, 32768, 32769, 65536, 131072, 131073, 300001};
  EntryStream stream = copying_main();
  for (size_t size : sizes) stream.file("sizes/" + std::to_string(size), harness::noise(size, size));
  harness::Sandbox sandbox;
  harness::RunResult result = launch(sandbox, stream);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(harness::read_file(sandbox.copy + "/sizes/" + std::to_string(size)), harness::noise(size, size));
  }
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

TEST(Unpack, FlagsBitsChooseLinkOrFileAndTheExecutableBits) {
  EntryStream stream = copying_main();
  for (int flags = 0; flags < 256; flags += (flags < 8 ? 1 : 61)) {
    // Not "f" + std::to_string(flags): g++ 12 at -O3 warns falsely
    // (-Wrestrict) about the insertion into the temporary.
    const std::string number = std::to_string(flags);
    std::string name = "f" + number;
    if (flags & 2) {
      stream.link(name, "target-of-" + name, static_cast<unsigned char>(flags));
    } else {
      stream.file(name, "content", static_cast<unsigned char>(flags));
    }
  }
  harness::Sandbox sandbox;
  harness::RunResult result = launch(sandbox, stream);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (int flags = 0; flags < 256; flags += (flags < 8 ? 1 : 61)) {
    SCOPED_TRACE(flags);
    std::string path = sandbox.copy + "/f" + std::to_string(flags);
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    if (flags & 2) {
      EXPECT_TRUE(S_ISLNK(status.st_mode));
      EXPECT_EQ(fs::read_symlink(path).string(), "target-of-f" + std::to_string(flags));
    } else {
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_mode & 07777, (flags & 1) ? 0745u : 0644u);
    }
  }
}

TEST(Unpack, ModesFollowTheUmask) {
  struct Case {
    mode_t umask;
    mode_t executable, plain, directory;
  };
  // Owner execute always; others execute when group read is set.
  const std::vector<Case> cases = {
      {022, 0745, 0644, 0700}, {027, 0741, 0640, 0700}, {077, 0700, 0600, 0700},
      {002, 0765, 0664, 0700}, {000, 0767, 0666, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    EntryStream stream = copying_main();
    stream.file("bin/tool", "#!/bin/sh\n", 1).file("data/plain", "x").file("empty-exec", "", 1);
    harness::Sandbox sandbox;
    harness::RunResult result = launch(sandbox, stream, c.umask);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    auto mode_of = [&](const std::string& name) {
      struct stat status;
      EXPECT_EQ(lstat((sandbox.copy + "/" + name).c_str(), &status), 0) << name;
      return status.st_mode & 07777;
    };
    EXPECT_EQ(mode_of("main"), c.executable);
    EXPECT_EQ(mode_of("bin/tool"), c.executable);
    EXPECT_EQ(mode_of("empty-exec"), c.executable);
    EXPECT_EQ(mode_of("data/plain"), c.plain);
    EXPECT_EQ(mode_of("bin"), c.directory & ~c.umask);
    EXPECT_EQ(mode_of("."), c.directory & ~c.umask);
  }
}

TEST(Unpack, TheFirstEntryIsTheProgramWhateverItsKind) {
  // A first entry that is a link to the real program still becomes the
  // program that runs.
  EntryStream stream;
  stream.link("run", "bin/real").file("bin/real", "#!/bin/sh\necho \"real ran as $0\"\n", 1);
  harness::Sandbox sandbox;
  harness::RunResult result = launch(sandbox, stream);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("real ran as " + sandbox.tmp + "/onefile_"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("/run\n"), std::string::npos) << result.out;
}

TEST(Unpack, DuplicateNamesReplaceFilesAndLinksButNotDirectories) {
  harness::Sandbox sandbox;
  {
    EntryStream stream = copying_main();
    stream.file("x", "first").link("x", "now a link").file("y", "old").file("y", "new");
    harness::RunResult result = launch(sandbox, stream);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(fs::read_symlink(sandbox.copy + "/x").string(), "now a link");
    EXPECT_EQ(harness::read_file(sandbox.copy + "/y"), "new");
  }
  const std::vector<std::pair<std::string, EntryStream>> failing = {
      {"d", copying_main().file("d/inside", "").link("d", "over a directory")},
      {"d", copying_main().file("d/inside", "").file("d", "over a directory")},
      {"f/below", copying_main().file("f", "a file").file("f/below", "")},
  };
  for (const auto& [name, stream] : failing) {
    SCOPED_TRACE(name);
    harness::RunResult result = launch_refused(sandbox, stream);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    std::regex message("Error, failed to open '" + sandbox.tmp + "/onefile_[^/]+/" + name + "' for writing\\.: .+\n");
    EXPECT_TRUE(std::regex_match(result.err, message)) << result.err;
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

TEST(Unpack, NamesAndLinksCannotReachOutsideTheTargetDirectory) {
  harness::Sandbox sandbox;
  std::string canary = sandbox.scratch / "canary";
  fs::create_directories(canary);
  harness::write_file(canary + "/victim", "untouched");
  const std::string refused_name = "' is not a path inside the target directory.\n";
  const std::string through_link = "' passes through a symbolic link.\n";
  struct Case {
    std::string label;
    EntryStream stream;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absolute", copying_main().file(canary + "/victim", "overwritten"),
       "Error, entry name '" + canary + "/victim" + refused_name},
      {"dot dot", copying_main().file("../../canary/victim", "overwritten"),
       "Error, entry name '../../canary/victim" + refused_name},
      {"dot dot inside", copying_main().file("a/../../x", "overwritten"),
       "Error, entry name 'a/../../x" + refused_name},
      {"dot", copying_main().file("a/./b", ""), "Error, entry name 'a/./b" + refused_name},
      {"empty component", copying_main().file("a//b", ""), "Error, entry name 'a//b" + refused_name},
      {"trailing slash", copying_main().file("a/", ""), "Error, entry name 'a/" + refused_name},
      {"file through a link", copying_main().link("out", canary).file("out/victim", "overwritten"),
       "Error, entry 'out/victim" + through_link},
      {"relative link", copying_main().link("up", "../../canary").file("up/new", "x"),
       "Error, entry 'up/new" + through_link},
      {"link through a link", copying_main().link("out", canary).link("out/new", "x"),
       "Error, entry 'out/new" + through_link},
      {"directory through a link", copying_main().link("out", canary).file("out/sub/new", "x"),
       "Error, entry 'out/sub/new" + through_link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::RunResult result = launch_refused(sandbox, c.stream);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, c.message);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    EXPECT_EQ(harness::tree_listing(canary), "0755 dir .\n0644 file 9 victim\n");
    EXPECT_EQ(harness::read_file(canary + "/victim"), "untouched");
  }

  // A file over a link replaces the link and leaves its target alone; link
  // targets themselves are kept exactly, wherever they point.
  EntryStream replacing = copying_main();
  replacing.link("f", canary + "/victim").file("f", "replaced the link").link("keep", "../../../anywhere");
  harness::RunResult result = launch(sandbox, replacing);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(harness::read_file(sandbox.copy + "/f"), "replaced the link");
  EXPECT_EQ(fs::read_symlink(sandbox.copy + "/keep").string(), "../../../anywhere");
  EXPECT_EQ(harness::read_file(canary + "/victim"), "untouched");
}

TEST(Unpack, NamesAndLinkTargetsOf1023BytesFitAnd1024AreRefused) {
  std::string name;
  for (int i = 0; i < 4; i++) name += std::string(250, 'd') + "/";
  const std::string name_1023 = name + std::string(1023 - name.size(), 'f');
  const std::string name_1024 = name + std::string(1024 - name.size(), 'f');
  const std::string target_1023(1023, 't');
  const std::string target_1024(1024, 't');
  harness::Sandbox sandbox;

  harness::RunResult fits = launch(sandbox, copying_main().file(name_1023, "deep").link("l", target_1023));
  ASSERT_EQ(fits.status, 0) << fits.out << fits.err;
  EXPECT_EQ(harness::read_file(sandbox.copy + "/" + name_1023), "deep");
  EXPECT_EQ(fs::read_symlink(sandbox.copy + "/l").string(), target_1023);

  harness::RunResult long_name = launch_refused(sandbox, copying_main().file(name_1024, "deep"));
  EXPECT_EQ(long_name.status, 2);
  EXPECT_EQ(long_name.out, "Error, entry name of 1024 bytes or more.\n");
  harness::RunResult long_target = launch_refused(sandbox, copying_main().link("l", target_1024));
  EXPECT_EQ(long_target.status, 2);
  EXPECT_TRUE(std::regex_match(long_target.out, std::regex("Error, link target of '" + sandbox.tmp +
                                                           "/onefile_[^/]+/l' has 1024 bytes or more\\.\n")))
      << long_target.out;
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// Starts the launcher that make_launcher builds once the child's process id
// is known: the target directory's name holds it, so a payload whose paths
// must have an exact length depends on it.
harness::RunResult launch_with_known_pid(const std::string& tmpdir,
                                         const std::function<std::string(pid_t)>& make_launcher) {
  int go[2], output[2];
  EXPECT_EQ(pipe(go), 0);
  EXPECT_EQ(pipe(output), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(output[0]);
    char path[4096] = {};
    ssize_t got = read(go[0], path, sizeof path - 1);
    if (got <= 0) _exit(99);
    dup2(output[1], 1);
    dup2(output[1], 2);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    char* argv[] = {path, nullptr};
    execv(path, argv);
    _exit(98);
  }
  close(go[0]);
  close(output[1]);
  std::string launcher = make_launcher(pid);
  EXPECT_EQ(write(go[1], launcher.c_str(), launcher.size()), static_cast<ssize_t>(launcher.size()));
  close(go[1]);
  harness::RunResult result;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, got);
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(Unpack, AJoinedPathOf4095CharactersFitsAndOneMoreIsRefused) {
  harness::Sandbox sandbox;
  // A deep TMPDIR, so that names of at most 1023 bytes reach the limit.
  std::string tmpdir = sandbox.tmp;
  while (tmpdir.size() < 2900) tmpdir += "/" + std::string(200, 'p');
  fs::create_directories(tmpdir);
  for (size_t total : {4095u, 4096u}) {
    SCOPED_TRACE(total);
    harness::RunResult result = launch_with_known_pid(tmpdir, [&](pid_t pid) {
      // "/onefile_" pid "_" 6 digits "_" 11 characters
      size_t directory = tmpdir.size() + 9 + std::to_string(pid).size() + 1 + 6 + 1 + 11;
      // Components of at most 200 bytes, as file systems allow.
      std::string name;
      for (size_t left = total - directory - 1; left > 0;) {
        size_t piece = std::min<size_t>(left, 200);
        if (left - piece == 1) piece -= 1;  // never leave a lone "/" at the end
        name += std::string(piece, 'n');
        left -= piece;
        if (left > 0) {
          name += '/';
          left -= 1;
        }
      }
      EntryStream stream;
      stream.file("main", "#!/bin/sh\necho ran\n", 1).file(name, "at the limit");
      return sandbox.launcher(harness::block_of(stream), "app" + std::to_string(total));
    });
    if (total == 4095) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "ran\n");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_TRUE(std::regex_match(result.out, std::regex("Error, path of entry '[n/]+' is longer than 4095 "
                                                          "characters\\.\n")))
          << result.out;
    }
    EXPECT_TRUE(harness::leftovers(tmpdir).empty());
  }
}

// More directories than a fixed table of made ones would hold: each is made
// where the first entry below it needs it.
TEST(Unpack, MoreThanAThousandDirectoriesAreAllMade) {
  EntryStream stream = copying_main();
  for (int i = 0; i < 1100; i++) {
    const std::string number = std::to_string(i);  // as above: no false -Wrestrict
    stream.file("d" + number + "/sub/file", number);
  }
  harness::Sandbox sandbox;
  harness::RunResult result = launch(sandbox, stream);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (int i : {0, 511, 1023, 1024, 1099}) {
    EXPECT_EQ(harness::read_file(sandbox.copy + "/d" + std::to_string(i) + "/sub/file"), std::to_string(i));
  }
}

// The unpacker keeps the directories on the last entry's path open, up to
// a depth: entries that climb up and go down again, above and below that
// depth and in no sorted order, each land in their own directory.
TEST(Unpack, EntriesThatClimbAndDescendDeepPathsLandInTheirDirectories) {
  auto path_of = [](int depth) {
    std::string path;
    // Appended a character at a time: g++ 12 at -O3 warns falsely
    // (-Wrestrict) of "l" + std::to_string(...).
    for (int level = 0; level < depth; level++) {
      path += 'l';
      path += static_cast<char>('0' + level % 10);
      path += '/';
    }
    return path;
  };
  const std::vector<std::pair<int, std::string>> entries = {
      {40, "deepest"}, {35, "b/beside"}, {10, "up"},    {40, "again"}, {33, "c/d/e/f"},
      {0, "top"},      {32, "at-32"},    {31, "at-31"}, {45, "below"}, {2, "x/y"},
  };
  EntryStream stream = copying_main();
  for (const auto& [depth, leaf] : entries) stream.file(path_of(depth) + leaf, leaf);
  harness::Sandbox sandbox;
  harness::RunResult result = launch(sandbox, stream);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const auto& [depth, leaf] : entries) {
    EXPECT_EQ(harness::read_file(sandbox.copy + "/" + path_of(depth) + leaf), leaf) << depth << " " << leaf;
  }
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

TEST(Unpack, TheDirectoryAsTheApplicationSeesIt) {
  harness::Sandbox sandbox;
  EntryStream stream;
  stream.file("main", "#!/bin/sh\ndirname \"$0\"\n", 1);
  std::string app = sandbox.launcher(harness::block_of(stream));
  const std::string tail = "/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}\n";
  struct Case {
    std::string label;
    std::optional<std::string> tmpdir;
    std::string expected_prefix;  // a regular expression
  };
  std::vector<Case> cases = {
      {"unset", std::nullopt, "/tmp"},
      // An empty TMPDIR counts as unset: never the root directory.
      {"empty", std::string(""), "/tmp"},
      {"trailing slashes", sandbox.tmp + "///", sandbox.tmp},
  };
  // "/" puts the directory at the root, where only a privileged user may
  // create it.
  if (geteuid() == 0) cases.push_back({"root", std::string("/"), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::RunOptions options;
    options.env = {{"TMPDIR", c.tmpdir}};
    harness::RunResult result = harness::run(app, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.expected_prefix + tail))) << result.out;
    EXPECT_FALSE(harness::exists(result.out.substr(0, result.out.size() - 1)));
  }
}

// Unpacking into a directory that already stands at the target path would
// mix the payload with whatever is there: the launcher refuses it, whatever
// stands there, and writes nothing into it.
TEST(UnpackDeathTest, AnythingAlreadyAtTheTargetPathIsRefused) {
  harness::ScratchDirectory scratch;
  fs::create_directories(scratch / "directory");
  harness::write_file(scratch / "file", "");
  fs::create_symlink(scratch / "directory", scratch / "link");
  static std::string frame = harness::compress_frame(EntryStream().file("main", "").terminated());
  for (const char* name : {"directory", "file", "link"}) {
    SCOPED_TRACE(name);
    std::string path = scratch / name;
    EXPECT_EXIT(
        {
          // The message goes to standard output; the matcher reads
          // standard error.
          dup2(STDERR_FILENO, STDOUT_FILENO);
          snprintf(target_directory, sizeof target_directory, "%s", path.c_str());
          start_payload_reader();
          set_payload_input(frame.data(), frame.size(), false);
          permit_target_directory();
          read_entry_text(false);
          unpack_entry();
          _exit(0);
        },
        ::testing::ExitedWithCode(2),
        "^Error, target directory '" + harness::regex_quote(path) + "' already exists\\.\n$");
    EXPECT_EQ(harness::tree_listing(scratch / "directory"), "0755 dir .\n");
  }
}

}  // namespace
