// `morvax pack`, `onefile` and `build` as users run them: the block they
// write, its determinism, and what they refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;

using harness::morvax;

// A tree with names whose byte order differs from any locale's order.
void make_tree(const std::string& root) {
  // Of the files, bin/app (0755), B (0700) and libx.so (0744) carry an owner-execute bit; lib/link
  // stays inside the tree, while dangling climbs out of it and draws the one warning.
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/lib");
  fs::create_directories(root + "/z/deep");
  harness::write_file(root + "/bin/app", "#!/bin/sh\necho packed \"$@\"\n", 0755);
  harness::write_file(root + "/a.txt", "alpha\n");
  harness::write_file(root + "/a-b", "dash sorts before slash\n");
  harness::write_file(root + "/B", "upper case sorts first\n", 0700);
  harness::write_file(root + "/lib/libx.so", std::string(100000, 'x'), 0744);
  fs::create_symlink("libx.so", root + "/lib/link");
  fs::create_symlink("../nowhere/at/all", root + "/dangling");
  harness::write_file(root + "/z/deep/empty", "");
}

// The 1 marks exactly the three files written with an owner-execute bit. bin/app leads because it
// is the main program; the rest follow in byte order: "B" (0x42) before lower case, and "a-b"
// before "a.txt" because '-' is 0x2d and '.' is 0x2e.
EntryStream expected_stream() {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho packed \"$@\"\n", 1)
      .file("B", "upper case sorts first\n", 1)
      .file("a-b", "dash sorts before slash\n")
      .file("a.txt", "alpha\n")
      .link("dangling", "../nowhere/at/all")
      .file("lib/libx.so", std::string(100000, 'x'), 1)
      .link("lib/link", "libx.so")
      .file("z/deep/empty", "");
  return stream;
}

TEST(Pack, WritesTheTreeAsOneFrameInAFixedOrder) {
  harness::ScratchDirectory scratch;
  make_tree(scratch / "tree");
  // The entry stream alone: the times table that would follow it is tested
  // with the times.
  harness::RunResult packed =
      morvax({"pack", scratch / "tree", "-o", scratch / "out.payload", "--main", "./bin/app", "--no-times"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "morvax: warning: link '" + (scratch / "tree/dangling") +
                            "' -> '../nowhere/at/all' leads outside '" + (scratch / "tree") + "'; packed as it is\n");

  std::string block = harness::read_file(scratch / "out.payload");
  ASSERT_GT(block.size(), 11u);
  EXPECT_EQ(block.substr(0, 3), "VOQ");
  EXPECT_EQ(block.substr(3, 4), "\x28\xb5\x2f\xfd");
  // One frame that records the stream's size (4 bytes of it) in a single
  // segment: the window is the stream, and no checksum, no dictionary.
  EXPECT_EQ(static_cast<unsigned char>(block[7]), 0xa0) << "content size of 4 bytes, single segment";
  // The last eight bytes hold, little-endian, the size of everything before them.
  EXPECT_EQ(block.substr(block.size() - 8), harness::u64_le(block.size() - 8));

  // The frame runs from after the three-byte header to before the eight-byte trailer, hence the
  // length size - 11 and the earlier check that the block is longer than 11.
  harness::write_file(scratch / "frame.zst", block.substr(3, block.size() - 11));
  harness::RunResult decoded = harness::shell("zstd -q -d --long=27 -c '" + (scratch / "frame.zst") + "'");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, expected_stream().terminated());
  // The four bytes after the frame header byte are the recorded content size, the low four bytes
  // of the decoded stream's length.
  EXPECT_EQ(block.substr(8, 4), harness::u64_le(decoded.out.size()).substr(0, 4));

  // --frames 1: the frame as every block before frames had it.
  harness::RunResult one = morvax(
      {"pack", scratch / "tree", "-o", scratch / "one.payload", "--main", "bin/app", "--no-times", "--frames", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::string unsized = harness::read_file(scratch / "one.payload");
  ASSERT_GT(unsized.size(), 11u);
  EXPECT_EQ(static_cast<unsigned char>(unsized[7]), 0x00) << "no content size, no checksum, no dictionary";
  EXPECT_EQ(static_cast<unsigned char>(unsized[8]), 0x88) << "window log 27";
  harness::write_file(scratch / "one.zst", unsized.substr(3, unsized.size() - 11));
  harness::RunResult one_decoded = harness::shell("zstd -q -d --long=27 -c '" + (scratch / "one.zst") + "'");
  ASSERT_EQ(one_decoded.status, 0) << one_decoded.err;
  // A different frame header, but the same entry stream once decoded.
  EXPECT_EQ(one_decoded.out, decoded.out);

  // The same tree gives the same bytes.
  harness::RunResult again =
      morvax({"pack", scratch / "tree", "-o", scratch / "again.payload", "--main", "bin/app", "--no-times"});
  // Byte-identical even though the main program was given as "./bin/app" the first time and
  // "bin/app" here; the listing of scratch also shows that no temporary file was left beside any
  // output.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(harness::read_file(scratch / "again.payload"), block);
  EXPECT_EQ(harness::names_in(scratch.path()),
            (std::vector<std::string>{"again.payload", "frame.zst", "one.payload", "one.zst", "out.payload", "tree"}));
}

TEST(Pack, AnEmptyDirectoryIsLeftOutWithAWarning) {
  harness::ScratchDirectory scratch;
  fs::create_directories(scratch / "tree/nothing/here");
  harness::write_file(scratch / "tree/main", "#!/bin/sh\n", 0755);
  harness::RunResult packed = morvax({"pack", scratch / "tree", "-o", scratch / "out.payload", "--main", "main"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.err.find("tree/nothing/here' is an empty directory"), std::string::npos) << packed.err;
  harness::RunResult listed = morvax({"list", scratch / "out.payload"});
  const std::string first = listed.out.substr(0, listed.out.find('\n') + 1);
  // The main script "#!/bin/sh\n" is 10 bytes, so it is listed first with size 10 and ends with
  // its name.
  EXPECT_EQ(first.rfind("file x           10  ", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 7), "  main\n") << first;
  // Just two lines: the main entry and one more, so nothing/here gets no entry.
  EXPECT_EQ(harness::lines_of(listed.out).size(), 2u) << listed.out;
}

TEST(Pack, WhatAPayloadCannotCarryIsRefusedWithoutOutput) {
  struct Case {
    std::string label;
    std::function<void(const std::string& tree)> make;
    std::string main;
    std::string message;  // part of the one-line error
  };
  const std::string long_component(200, 'n');
  const std::vector<Case> cases = {
      {"missing main", [](const std::string&) {}, "bin/nothing", "main program '"},
      {"main is a directory", [](const std::string& tree) { fs::create_directories(tree + "/bin/dir/x"); }, "bin/dir",
       "is neither a regular file nor a symbolic link"},
      {"main outside", [](const std::string&) {}, "../main", "must name a path inside the directory"},
      {"absolute main", [](const std::string&) {}, "/bin/sh", "must be a path relative to the directory"},
      {"FIFO", [](const std::string& tree) { mkfifo((tree + "/pipe").c_str(), 0644); }, "main",
       "pipe' is a device, FIFO or socket"},
      {"name of 1024 bytes",
       [&](const std::string& tree) {
         std::string directory = tree;
         // Relative to the tree, this is five components of 200 bytes joined by four slashes.
         for (int i = 0; i < 5; i++) directory += "/" + long_component;  // 1004 bytes of name
         fs::create_directories(directory);
         harness::write_file(directory + "/" + std::string(19, 'f'), "");  // 1024 in all
       },
       "main", "name of 1024 bytes"},
      {"link target of 1024 bytes",
       [](const std::string& tree) { fs::create_symlink(std::string(1024, 't'), tree + "/long-link"); }, "main",
       "link target of 1024 bytes or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::ScratchDirectory scratch;
    fs::create_directories(scratch / "tree");
    harness::write_file(scratch / "tree/main", "#!/bin/sh\n", 0755);
    c.make(scratch / "tree");
    fs::create_directories(scratch / "out");
    // Each case keeps the valid main script and adds one defect; the FIFO case still names "main",
    // so a FIFO anywhere in the tree is refused.
    harness::RunResult packed = morvax({"pack", scratch / "tree", "-o", scratch / "out/app.payload", "--main", c.main});
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.err.rfind("morvax: ", 0), 0u) << packed.err;
    EXPECT_NE(packed.err.find(c.message), std::string::npos) << packed.err;
    // Exactly one newline: the error is a single line.
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
    // An empty out directory shows that neither the output nor a temporary file was left behind.
    EXPECT_TRUE(harness::names_in(scratch / "out").empty()) << "no output, no temporary file";
  }
}

TEST(Pack, ANameOf1023BytesIsCarried) {
  harness::ScratchDirectory scratch;
  std::string directory = scratch / "tree";
  std::string name;
  // Five components of 200 bytes, each followed by a slash, make 1005 bytes, so 18 'f's bring the
  // file's name to 1023, one below the refused 1024; the link target is 1023 bytes as well.
  for (int i = 0; i < 5; i++) name += std::string(200, 'n') + "/";
  fs::create_directories(directory + "/" + name);
  name += std::string(1023 - name.size(), 'f');
  harness::write_file(directory + "/" + name, "deep\n");
  fs::create_symlink(std::string(1023, 't'), directory + "/long-link");
  harness::write_file(directory + "/main", "#!/bin/sh\n", 0755);
  harness::RunResult packed = morvax({"pack", directory, "-o", scratch / "out.payload", "--main", "main"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  harness::RunResult listed = morvax({"list", scratch / "out.payload"});
  EXPECT_NE(listed.out.find(" " + name + "\n"), std::string::npos);
  EXPECT_NE(listed.out.find("long-link -> " + std::string(1023, 't') + "\n"), std::string::npos);
}

TEST(Onefile, PacksAndBuildsALauncherThatRuns) {
  harness::ScratchDirectory scratch;
  make_tree(scratch / "tree");
  fs::create_directories(scratch / "tmp");
  harness::RunResult built = morvax({"onefile", scratch / "tree", "-o", scratch / "app", "--main", "bin/app"});
  ASSERT_EQ(built.status, 0) << built.err;
  // The listing of scratch shows that onefile wrote only the launcher and kept no intermediate
  // payload.
  EXPECT_EQ(harness::names_in(scratch.path()), (std::vector<std::string>{"app", "tmp", "tree"}))
      << "no payload left over";
  harness::RunOptions options;
  options.arguments = {"one", "two words"};
  options.env = {{"TMPDIR", scratch / "tmp"}};
  // "two words" stays one argument; the script prints it through "$@", giving "packed one two
  // words".
  harness::RunResult result = harness::run(scratch / "app", options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "packed one two words\n");
  // TMPDIR points the launcher at tmp, and tmp is empty once the program has ended.
  EXPECT_TRUE(harness::names_in(scratch / "tmp").empty());
}

TEST(Build, RefusesWhatIsNotAPayloadBlock) {
  harness::ScratchDirectory scratch;
  std::string frame = harness::compress_frame(EntryStream().terminated());
  // Each block fails differently: the wrong three-byte header; the right header with 20 bytes that
  // are no frame and a trailer of 23 (3 + 20); the full block cut by its last six bytes, which
  // leaves the trailer incomplete; and no bytes at all.
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"no header", "XYZ" + frame + harness::u64_le(3 + frame.size())},
      {"no frame", "VOQ" + std::string(20, 'x') + harness::u64_le(23)},
      {"truncated", ("VOQ" + frame + harness::u64_le(3 + frame.size())).substr(0, frame.size() + 5)},
      {"empty file", ""},
  };
  for (const auto& [label, block] : blocks) {
    SCOPED_TRACE(label);
    harness::write_file(scratch / "bad.payload", block);
    harness::RunResult built = morvax({"build", scratch / "bad.payload", "-o", scratch / "app"});
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("is not a payload block"), std::string::npos) << built.err;
    EXPECT_FALSE(harness::exists(scratch / "app"));
  }
}

}  // namespace

namespace {

TEST(Output, AnExistingObjectThatIsNotARegularFileIsNeverReplaced) {
  harness::ScratchDirectory scratch;
  make_tree(scratch / "tree");
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
  fs::create_directories(scratch / "directory");
  harness::write_file(scratch / "block.payload", harness::block_of(EntryStream().file("main", "", 1)));
  // A FIFO and a directory as outputs are refused by all three commands, and both are still there
  // afterwards, unchanged in kind.
  for (const std::string& target : {scratch / "fifo", scratch / "directory"}) {
    SCOPED_TRACE(target);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"pack", scratch / "tree", "-o", target, "--main", "bin/app"},
          std::vector<std::string>{"build", scratch / "block.payload", "-o", target},
          std::vector<std::string>{"onefile", scratch / "tree", "-o", target, "--main", "bin/app"}}) {
      harness::RunResult result = morvax(command);
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find("is not a regular file; not replacing it"), std::string::npos) << result.err;
    }
  }
  struct stat status;
  ASSERT_EQ(lstat((scratch / "fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_TRUE(fs::is_directory(scratch / "directory"));

  // Through a symbolic link, the output lands in the file it names.
  harness::write_file(scratch / "real.payload", "old");
  fs::create_symlink("real.payload", scratch / "link.payload");
  harness::RunResult packed = morvax({"pack", scratch / "tree", "-o", scratch / "link.payload", "--main", "bin/app"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The link itself stays a link, and the block starting with "VOQ" replaces the contents of
  // real.payload.
  EXPECT_TRUE(fs::is_symlink(scratch / "link.payload"));
  EXPECT_EQ(harness::read_file(scratch / "real.payload").substr(0, 3), "VOQ");
}

// An output inside the packed directory would be packed by the next run,
// the launcher inside the launcher: refused as a wrong command line,
// whichever way the path gets there.
TEST(Output, AnOutputInsideThePackedDirectoryIsRefused) {
  harness::ScratchDirectory scratch;
  make_tree(scratch / "tree");
  fs::create_symlink("tree/bin", scratch / "into-tree");
  const std::string before = harness::tree_listing(scratch / "tree");
  // The four outputs reach the tree directly, one directory down, through the into-tree link, and
  // through a directory that does not exist yet.
  for (const std::string& output :
       {scratch / "tree/app", scratch / "tree/bin/app", scratch / "into-tree/app", scratch / "tree/new/app"}) {
    for (const char* command : {"pack", "onefile"}) {
      SCOPED_TRACE(std::string(command) + " -o " + output);
      harness::RunResult result = morvax({command, scratch / "tree", "-o", output, "--main", "bin/app"});
      // Status 2 here, not the 1 of the other refusals, since this is rejected as a wrong command
      // line; the prefix check leaves room for text after "write it elsewhere".
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err.rfind("morvax: error: the output '" + output + "' lies inside the directory '" +
                                     (scratch / "tree") + "' that is packed; write it elsewhere",
                                 0),
                0u)
          << result.err;
    }
  }
  // The tree's listing is unchanged, so nothing was written into it by any of the refused runs.
  EXPECT_EQ(harness::tree_listing(scratch / "tree"), before);
  // Beside it is fine.
  harness::RunResult beside = morvax({"onefile", scratch / "tree", "-o", scratch / "tree-app", "--main", "bin/app"});
  EXPECT_EQ(beside.status, 0) << beside.err;
}

// A failure to write names the output the user gave, with the reason, and
// never a temporary file of the command's.
TEST(Output, AFailureToWriteNamesTheUsersOutput) {
  harness::ScratchDirectory scratch;
  make_tree(scratch / "tree");
  harness::write_file(scratch / "block.payload", harness::block_of(EntryStream().file("main", "", 1)));
  harness::write_file(scratch / "file", "");
  struct Case {
    std::string output;
    std::string reason;
  } cases[] = {
      {scratch / "missing/dir/app", "its directory '" + (scratch / "missing/dir") + "': No such file or directory"},
      {scratch / "file/app", "Not a directory"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"pack", scratch / "tree", "-o", c.output, "--main", "bin/app"},
          std::vector<std::string>{"build", scratch / "block.payload", "-o", c.output},
          std::vector<std::string>{"onefile", scratch / "tree", "-o", c.output, "--main", "bin/app"}}) {
      SCOPED_TRACE(command[0] + " -o " + c.output);
      harness::RunResult result = morvax(command);
      EXPECT_EQ(result.status, 1);
      // The whole message must match, so it can name only the -o path, never a temporary name.
      EXPECT_EQ(result.err, "morvax: error: couldn't write '" + c.output + "': " + c.reason + "\n");
    }
  }
}

// A signal that ends a pack takes the command's temporary files with it,
// and the command ends by that signal.
TEST(Output, ASignalDuringAPackLeavesNothingBesideTheOutput) {
  harness::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  make_tree(tree);
  // 24 MiB that do not compress: seconds of work at level 19.
  std::string noise(24 << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    uint64_t value = random();
    memcpy(&noise[i], &value, 8);
  }
  harness::write_file(tree + "/noise", noise);
  const std::string out = scratch / "out";
  fs::create_directories(out);
  for (const char* command : {"pack", "onefile"}) {
    for (int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(command) + " " + strsignal(signal_number));
      harness::RunOptions options;
      options.arguments = {command, tree, "-o", out + "/app", "--main", "bin/app", "--level", "19"};
      harness::Process process(harness::morvax_executable(), options);
      // Once the first temporary file is there: its name was registered for
      // the handler before it was made, so the signal finds it whenever it
      // comes from then on.
      ASSERT_TRUE(harness::wait_until([&] { return !fs::is_empty(out); })) << "no temporary file appeared";
      process.signal(signal_number);
      harness::RunResult result = process.wait();
      // 128 plus the signal number, as for a process that ended by that signal, and out must then
      // hold nothing at all.
      EXPECT_EQ(result.status, 128 + signal_number) << result.err;
      EXPECT_TRUE(fs::is_empty(out)) << harness::tree_listing(out);
    }
  }
}

}  // namespace
