// Modification times: packed in a table after the entry stream's
// terminator, given back to every unpacked file, and nothing else changes
// for a payload without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <zstd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "payload/format.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::RunOptions;
using harness::RunResult;

// A tree whose files have times of their own, to the nanosecond.
struct TimedTree {
  harness::ScratchDirectory scratch;
  // Declared after scratch, so that scratch already exists when this path is made from it.
  std::string tree = scratch / "tree";

  TimedTree() {
    fs::create_directories(tree + "/lib/deep");
    // The script prints each unpacked file's modification time to the nanosecond ("%.9Y"), in the
    // order of expected_times, relative to the target directory.
    harness::write_file(
        tree + "/run",
        "#!/bin/sh\ncd \"$MORVAX_TARGET_DIRECTORY\" && stat -c '%.9Y %n' run lib/module.py lib/deep/data\n", 0755);
    harness::write_file(tree + "/lib/module.py", "x = 1\n");
    harness::write_file(tree + "/lib/deep/data", "data\n");
    // Nanoseconds of 1 and 999999999 make a fraction that is dropped or rounded show in the
    // output.
    set_time(tree + "/run", 1500000000, 1);
    set_time(tree + "/lib/module.py", 1600000000, 123456789);
    set_time(tree + "/lib/deep/data", 1700000000, 999999999);
  }

  static void set_time(const std::string& path, time_t seconds, long nanoseconds) {
    // Access and modification times both set; flag 0 follows a symbolic link at path.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path);
  }

  std::string pack(const std::string& name, const std::vector<std::string>& options = {}) const {
    // Each pack writes its own file in scratch, so that several payloads of one tree can be
    // compared.
    std::string payload = scratch / name;
    std::vector<std::string> arguments = {"pack", tree, "-o", payload, "--main", "run"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    RunResult result = harness::morvax(arguments);
    // Throws with pack's standard error, so a failing pack shows why.
    if (result.status != 0) throw std::runtime_error("pack failed: " + result.err);
    return payload;
  }
};

// As stat prints them: seconds, a point and nine digits of nanoseconds, so 1 ns reads
// ".000000001".
const std::string expected_times =
    "1500000000.000000001 run\n1600000000.123456789 lib/module.py\n1700000000.999999999 lib/deep/data\n";

TEST(Times, AFilesModificationTimeSurvivesPackLaunchAndExtract) {
  TimedTree timed;
  std::string payload = timed.pack("app.payload");
  // Both kinds of launcher must restore the times: one unpacking per launch and one kept in a
  // cache.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    std::string launcher = timed.scratch / (cached ? "cached" : "app");
    std::vector<std::string> build = {"build", payload, "-o", launcher};
    if (cached) build.push_back("--cached");
    ASSERT_EQ(harness::morvax(build).status, 0);
    RunOptions options;
    // TMPDIR and XDG_CACHE_HOME inside scratch keep both unpackings in this test's directory.
    options.env["TMPDIR"] = timed.scratch.path();
    options.env["XDG_CACHE_HOME"] = timed.scratch / "cache";
    RunResult result = harness::run(launcher, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected_times);
  }
  std::string out = timed.scratch / "out";
  // extract restores the times as well, checked here on one file through stat.
  ASSERT_EQ(harness::morvax({"extract", payload, out}).status, 0);
  struct stat status;
  ASSERT_EQ(stat((out + "/lib/module.py").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
}

// The frame's content, decoded whole.
std::string entry_stream_of(const std::string& payload) {
  std::string block = harness::read_file(payload);
  // A payload is a header, a zstd frame and a trailer; the frame is what lies between.
  std::string frame = block.substr(payload_header_size, block.size() - payload_header_size - payload_trailer_size);
  // The buffer holds 1 MiB; a larger content makes ZSTD_decompress report an error, which throws.
  std::string stream(1 << 20, '\0');
  size_t length = ZSTD_decompress(stream.data(), stream.size(), frame.data(), frame.size());
  if (ZSTD_isError(length)) throw std::runtime_error("cannot decode " + payload);
  // Cut to the length actually decoded.
  stream.resize(length);
  return stream;
}

TEST(Times, TheSameTimesGiveTheSamePayloadAndNoTimesTheStreamAlone) {
  TimedTree timed;
  std::string first = timed.pack("first.payload");
  std::string again = timed.pack("again.payload");
  // Packing the same tree with the same times twice gives identical bytes.
  EXPECT_EQ(harness::read_file(first), harness::read_file(again));
  std::string plain = timed.pack("plain.payload", {"--no-times"});
  std::string timed_stream = entry_stream_of(first);
  std::string plain_stream = entry_stream_of(plain);
  // Without times the stream ends at its terminator; with them, the same
  // stream is followed by the table.
  ASSERT_FALSE(plain_stream.empty());
  // The stream's terminator is its last byte, a zero byte.
  EXPECT_EQ(plain_stream.back(), '\0');
  EXPECT_EQ(timed_stream.substr(0, plain_stream.size()), plain_stream);
  // With times, the plain stream is followed directly by the 8-byte marker.
  EXPECT_EQ(timed_stream.substr(plain_stream.size(), 8), std::string(times_table_marker, 8));
  // Another time is another payload.
  TimedTree::set_time(timed.tree + "/lib/module.py", 1600000001, 0);
  // One second more on one file gives different bytes.
  EXPECT_NE(harness::read_file(timed.pack("touched.payload")), harness::read_file(first));
  // A launcher without times unpacks files as new as their unpacking.
  std::string launcher = timed.scratch / "plain";
  ASSERT_EQ(harness::morvax({"build", plain, "-o", launcher}).status, 0);
  RunOptions options;
  options.env["TMPDIR"] = timed.scratch.path();
  RunResult result = harness::run(launcher, options);
  EXPECT_EQ(result.status, 0) << result.err;
  // module.py's packed time must not show in the launch's output when no table was packed.
  EXPECT_EQ(result.out.find("1600000000"), std::string::npos) << result.out;
}

TEST(Times, BytesAfterTheTerminatorWithoutTheMarkerHaveNoEffect) {
  harness::Sandbox sandbox;
  harness::EntryStream stream;
  stream.file("run", "#!/bin/sh\necho ran\n", 1);
  std::string terminated = stream.terminated();
  // None of these tails is the 8-byte marker: a different text, a single byte and seven zero
  // bytes, all shorter than a marker and its length.
  for (const std::string& after : {std::string("morvax:X garbage"), std::string("m"), std::string(7, '\0')}) {
    SCOPED_TRACE(after);
    // The tail goes inside the compressed frame, right after the terminator.
    std::string block = harness::make_block(harness::compress_frame(terminated + after));
    RunResult result = sandbox.launch(harness::build_launcher(block, sandbox.scratch.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    // The launch runs as if nothing followed the terminator.
    EXPECT_EQ(result.out, "ran\n");
  }
}

// Whatever a table holds, `build` and a launch agree on it: a table every
// launch runs is accepted, and one that every launch fails at is refused
// with the launcher's own line.
TEST(Times, TheBuildCheckAcceptsExactlyTheTablesALaunchRuns) {
  harness::EntryStream stream;
  stream.file("run", "#!/bin/sh\necho ran\n", 1).link("link", "run").link("to-lib", "lib").file("lib/data", "d");
  // A record is the name, a zero byte, the seconds as 8 little-endian bytes and the nanoseconds as
  // 4: "run" with 0 ns takes 3+1+8+4 = 16 bytes.
  auto record = [](const std::string& name, uint32_t nanoseconds = 0) {
    std::string time = harness::u64_le(1600000000);
    // Lowest byte first, one byte per shift of 8.
    for (int shift = 0; shift < 32; shift += 8) time += static_cast<char>((nanoseconds >> shift) & 0xff);
    return name + std::string(1, '\0') + time;
  };
  // Every record with 0 nanoseconds.
  auto table = [&](const std::vector<std::string>& names) {
    std::string records;
    for (const std::string& name : names) records += record(name);
    return records;
  };
  std::string many;
  // 300,000 records naming the two files in turn, 150,000 each, which the case expects to be
  // accepted.
  for (int i = 0; i < 300000; i++) many += record(i % 2 == 0 ? "run" : "lib/data");
  // The last case's 1,000,000,000 nanoseconds is a whole second, outside 0 to 999,999,999.
  const struct {
    const char* label;
    std::string records;
    // Empty: accepted; else the launcher's line, its directory as "{DIR}".
    std::string refusal;
  } cases[] = {
      {"every file in stream order", table({"run", "lib/data"}), ""},
      {"out of order", table({"lib/data", "run"}), ""},
      {"a directory", table({"lib", "run"}), ""},
      {"a link", table({"run", "link"}), ""},
      {"a file twice", table({"run", "run"}), ""},
      {"300,000 records", many, ""},
      {"a name not in the stream", table({"run", "nope"}),
       "Error, failed to open '{DIR}/nope' for writing.: No such file or directory"},
      {"below a directory not in the stream", table({"gone/data"}),
       "Error, failed to open '{DIR}/gone/data' for writing.: No such file or directory"},
      {"below a file", table({"run/x"}), "Error, failed to open '{DIR}/run/x' for writing.: Not a directory"},
      {"through a link", table({"to-lib/data"}), "Error, entry 'to-lib/data' passes through a symbolic link."},
      {"a name that leaves the directory", table({"lib/../run"}),
       "Error, entry name 'lib/../run' is not a path inside the target directory."},
      {"a time that is none", record("run", 1000000000), "Error, the time of 'run' is not a time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    harness::Sandbox sandbox;
    const std::string block = harness::make_block(harness::compress_frame(
        stream.terminated() + std::string(times_table_marker, 8) + harness::u64_le(c.records.size()) + c.records));
    // --no-verify builds the launcher even from a table that build would refuse, so that the
    // launch itself decides.
    RunResult launched = sandbox.launch(sandbox.launcher(block, "app", {"--no-verify"}));
    // The same block as a payload file, for build and list to judge.
    harness::write_file(sandbox.scratch / "app.payload", block);
    RunResult built = harness::morvax({"build", sandbox.scratch / "app.payload", "-o", sandbox.scratch / "checked"});
    // `list` calls a block that a launch fails at damaged.
    RunResult listed = harness::morvax({"list", sandbox.scratch / "app.payload"});
    // Accepted or refused, a launch leaves nothing in the sandbox's temporary directory.
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
      EXPECT_EQ(launched.out, "ran\n");
      EXPECT_EQ(built.status, 0) << built.err;
      EXPECT_EQ(built.err, "");
      EXPECT_EQ(listed.status, 0) << listed.err;
      continue;
    }
    const std::string line = launched.out + launched.err;
    // Puts the placeholder in place of the first "{DIR}": build names the target in its template
    // form, list as ".".
    auto with = [&](const std::string& placeholder) {
      std::string text = c.refusal;
      size_t at = text.find("{DIR}");
      if (at != std::string::npos) text.replace(at, 5, placeholder);
      return text;
    };
    EXPECT_EQ(launched.status, 2);
    // The launcher's real directory, "onefile_" and a suffix under sandbox.tmp, is turned into
    // "{DIR}" before the comparison.
    EXPECT_EQ(std::regex_replace(line, std::regex(harness::regex_quote(sandbox.tmp) + "/onefile_[^/]+"), "{DIR}"),
              c.refusal + "\n");
    EXPECT_EQ(built.status, 1);
    // A prefix test: whatever follows the "(" is not compared.
    EXPECT_EQ(built.err.rfind("morvax: error: '" + sandbox.scratch / "app.payload" +
                                  "' would fail at launch: " + with("{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}") + " (",
                              0),
              0u)
        << built.err;
    // A refused build writes no launcher.
    EXPECT_FALSE(harness::exists(sandbox.scratch / "checked"));
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("' is damaged: " + with(".")), std::string::npos) << listed.err;
  }
}

}  // namespace
