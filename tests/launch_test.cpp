// The launch sequence end to end: launchers built with `morvax build`
// around hand-made blocks, run in a TMPDIR of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/test_architecture.h"

namespace {

using harness::EntryStream;

// Both refusal messages go to standard output, as the tests check result.out, and come with exit
// status 2.
const char header_message[] = "Error, couldn't find attached data header.\n";
const char decode_message[] = "Error, couldn't decode attached data.\n";

// A payload whose main program copies the unpacked tree out.
EntryStream small_tree() {
  EntryStream stream;
  // The third argument 1 on main is what makes the listing show it as 0745 while the other files
  // are 0644; the link and the empty file cover entries without content.
  stream.file("main", harness::copy_tree_script(), 1)
      .file("data/a.txt", "alpha\n")
      .link("data/current", "a.txt")
      .file("empty", "");
  return stream;
}

// Entries are sorted by path, each directory is 0700, and main's size comes from the script
// itself, so the listing follows any change to copy_tree_script.
const std::string small_tree_listing =
    "0700 dir .\n"
    "0700 dir data\n"
    "0644 file 6 data/a.txt\n"
    "link data/current -> a.txt\n"
    "0644 file 0 empty\n"
    "0745 file " +
    std::to_string(harness::copy_tree_script().size()) + " main\n";

// Empty output and an empty TMPDIR afterwards show that the launcher printed nothing and removed
// the directory it unpacked into once the program exited.
TEST(Launch, UnpacksRunsAndRemovesItsDirectory) {
  harness::Sandbox sandbox;
  std::string app = sandbox.launcher(harness::block_of(small_tree()));
  harness::RunResult result = sandbox.launch(app);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(harness::tree_listing(sandbox.copy), small_tree_listing);
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

TEST(Launch, ABlockWrittenByTheZstdCommandIsAccepted) {
  harness::Sandbox sandbox;
  std::string stream_path = sandbox.scratch / "stream";
  harness::write_file(stream_path, small_tree().terminated());
  // The frame comes from the zstd command line tool rather than the harness compressor, with no
  // checksum and a long window, so the launcher must accept frames from any writer.
  harness::RunResult zstd =
      harness::shell("zstd -q -19 --long=27 --no-check -c '" + stream_path + "' > '" + stream_path + ".zst'");
  ASSERT_EQ(zstd.status, 0) << zstd.err;
  std::string block_path = sandbox.scratch / "zstd.payload";
  harness::write_file(block_path, harness::make_block(harness::read_file(stream_path + ".zst")));

  // Built with the block checks on: a block from any writer is welcome.
  std::string app = sandbox.scratch / "app";
  // Unlike the other tests, no --no-verify is passed, so build runs its checks on this block.
  harness::RunOptions build;
  build.arguments = {"build", block_path, "-o", app};
  for (const std::string& option : harness::architecture_options()) build.arguments.push_back(option);
  harness::RunResult built = harness::run(harness::morvax_executable(), build);
  ASSERT_EQ(built.status, 0) << built.err;

  harness::RunResult result = sandbox.launch(app);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(harness::tree_listing(sandbox.copy), small_tree_listing);
  EXPECT_TRUE(sandbox.tmp_contents().empty());

  harness::RunOptions list;
  list.arguments = {"list", block_path};
  harness::RunResult listed = harness::run(harness::morvax_executable(), list);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::string size = std::to_string(harness::copy_tree_script().size());
  std::vector<std::string> lines = harness::lines_of(listed.out);
  ASSERT_EQ(lines.size(), 5u) << listed.out;
  // The size sits right-aligned in a 12-wide field: a 40-byte script gives "file x " plus ten
  // spaces and "40". Only main carries the x.
  EXPECT_EQ(lines[0], "file x " + std::string(12 - size.size(), ' ') + size + "  main");
  EXPECT_EQ(lines[1], "file -            6  data/a.txt");
  EXPECT_EQ(lines[2], "link -            -  data/current -> a.txt");
  EXPECT_EQ(lines[3], "file -            0  empty");
  // The summary counts four entries, the three files and the link; the data directory gets no line
  // of its own.
  EXPECT_EQ(lines[4].rfind("4 entries, ", 0), 0u) << lines[4];
}

TEST(Launch, ABlockWithoutItsHeaderIsRefusedBeforeDecoding) {
  std::string frame = harness::compress_frame(small_tree().terminated());
  // The trailer is the little-endian length of the three-byte header plus the frame. Each case
  // changes one byte or the case of "VOQ", or leaves fewer than three bytes.
  std::string trailer = harness::u64_le(3 + frame.size());
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"first byte", "XOQ" + frame + trailer},
      {"second byte", "VXQ" + frame + trailer},
      {"third byte", "VOX" + frame + trailer},
      {"lower case", "voq" + frame + trailer},
      {"too short", "VO"},
      {"empty", ""},
  };
  harness::Sandbox sandbox;
  for (const auto& [label, block] : blocks) {
    SCOPED_TRACE(label);
    // --no-verify is needed because build would refuse these blocks.
    harness::RunResult result = sandbox.launch(sandbox.launcher(block, "app", {"--no-verify"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, header_message);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    // The copy directory is absent, so the copy script never ran.
    EXPECT_FALSE(harness::exists(sandbox.copy));
  }
}

TEST(Launch, AFrameThatCannotBeDecodedIsRefused) {
  EntryStream stream = small_tree();
  std::string frame = harness::compress_frame(stream.terminated());

  std::string wide = harness::compress_frame(stream.terminated(), 3, 28);
  // Byte 5 is the frame's window descriptor; per the message, 0x90 means a 2^28 window, which the
  // label places above the launcher's limit.
  ASSERT_EQ(static_cast<unsigned char>(wide[5]), 0x90) << "window descriptor of 2^28";

  // The first block's header with the reserved block type 3.
  std::string reserved_block = frame;
  // Setting bits 1 and 2 of byte 6 gives the first block's type field the value 3.
  reserved_block[6] = static_cast<char>(reserved_block[6] | 0x06);

  // A stream that ends without its terminator, and one cut inside a file.
  std::string unterminated = harness::compress_frame(stream.bytes);
  EntryStream cut;
  cut.file("main", harness::copy_tree_script(), 1)
      .raw(std::string("big") + '\0' + '\0' + harness::u64_le(1000) + "abc");
  std::string cut_inside_file = harness::compress_frame(cut.bytes);

  const std::vector<std::pair<std::string, std::string>> frames = {
      {"not zstd", std::string("this is not a zstd frame at all")},
      {"window above the limit", wide},
      {"reserved block type", reserved_block},
      {"frame cut in half", frame.substr(0, frame.size() / 2)},
      {"no terminator", unterminated},
      {"file content cut short", cut_inside_file},
  };
  harness::Sandbox sandbox;
  for (const auto& [label, bad_frame] : frames) {
    SCOPED_TRACE(label);
    harness::RunResult result =
        sandbox.launch(sandbox.launcher(harness::make_block(bad_frame), "app", {"--no-verify"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, decode_message);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty()) << "a failed launch leaves nothing behind";
    EXPECT_FALSE(harness::exists(sandbox.copy)) << "the program never ran";
  }
}

TEST(Launch, BytesAfterTheTerminatorAreNeverRead) {
  EntryStream stream = small_tree();
  // Inside the frame, after the terminator: an entry that would fail.
  std::string content = stream.terminated() + std::string("/etc/evil") + '\0' + '\0' + harness::u64_le(1) + "x";
  harness::Sandbox sandbox;
  harness::RunResult result = sandbox.launch(sandbox.launcher(harness::make_block(harness::compress_frame(content))));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(harness::tree_listing(sandbox.copy), small_tree_listing);
}

TEST(Launch, AnEmptyStreamRunsNothing) {
  harness::Sandbox sandbox;
  // With no entries there is no main to exec. The failure is reported on stderr with status 2, and
  // TMPDIR is still left empty.
  harness::RunResult result =
      sandbox.launch(sandbox.launcher(harness::block_of(EntryStream()), "app", {"--no-verify"}));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error, couldn't launch child (exec): No such file or directory\n");
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

TEST(Launch, OwnVariablesFromTheCallerAreReplaced) {
  harness::Sandbox sandbox;
  EntryStream stream;
  // The program prints every MORVAX_ONEFILE_ variable it sees, plus the directory it was run from.
  stream.file("main", "#!/bin/sh\nenv | grep '^MORVAX_ONEFILE_' | sort\necho \"dir=$(dirname \"$0\")\"\n", 1);
  harness::RunOptions options;
  options.env = {{"MORVAX_ONEFILE_START", "1_2"},
                 {"MORVAX_ONEFILE_TIME_US", "999999"},
                 {"MORVAX_ONEFILE_RANDOM", "stale"},
                 {"MORVAX_ONEFILE_PARENT", "1"}};
  std::string app = sandbox.launcher(harness::block_of(stream));
  // The lambda adds TMPDIR to options before the Process starts, and pid() is read before wait()
  // so the expected values can name the launcher's process.
  harness::Process process(app, [&] {
    options.env.emplace("TMPDIR", sandbox.tmp);
    return options;
  }());
  std::string pid = std::to_string(process.pid());
  harness::RunResult result = process.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  // START disappears and the caller's TIME_US and RANDOM values are overwritten, while PARENT
  // becomes the launcher's own pid.
  EXPECT_EQ(result.out.find("MORVAX_ONEFILE_START="), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("stale"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("999999"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("MORVAX_ONEFILE_PARENT=" + pid + "\n"), std::string::npos) << result.out;
  // The program's directory is TMPDIR/onefile_<pid>_…, the built-in template.
  EXPECT_NE(result.out.find("dir=" + sandbox.tmp + "/onefile_" + pid + "_"), std::string::npos) << result.out;
}

}  // namespace
