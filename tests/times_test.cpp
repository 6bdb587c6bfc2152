// Modification times: packed in a table after the entry stream's
// terminator, given back to every unpacked file, and nothing else changes
// for a payload without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

#include "payload/format.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::RunOptions;
using harness::RunResult;

// A tree whose files have times of their own, to the nanosecond.
struct TimedTree {
  harness::ScratchDirectory scratch;
  std::string tree = scratch / "tree";

  TimedTree() {
    fs::create_directories(tree + "/lib/deep");
    harness::write_file(tree + "/run",
                        "#!/bin/sh\ncd \"$MORVAX_TARGET_DIRECTORY\" && stat -c '%.9Y %n' run lib/module.py lib/deep/data\n",
                        0755);
    harness::write_file(tree + "/lib/module.py", "x = 1\n");
    harness::write_file(tree + "/lib/deep/data", "data\n");
    set_time(tree + "/run", 1500000000, 1);
    set_time(tree + "/lib/module.py", 1600000000, 123456789);
    set_time(tree + "/lib/deep/data", 1700000000, 999999999);
  }

  static void set_time(const std::string& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path);
  }

  std::string pack(const std::string& name, const std::vector<std::string>& options = {}) const {
    std::string payload = scratch / name;
    std::vector<std::string> arguments = {"pack", tree, "-o", payload, "--main", "run"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    RunResult result = harness::morvax(arguments);
    if (result.status != 0) throw std::runtime_error("pack failed: " + result.err);
    return payload;
  }
};

const std::string expected_times =
    "1500000000.000000001 run\n1600000000.123456789 lib/module.py\n1700000000.999999999 lib/deep/data\n";

TEST(Times, AFilesModificationTimeSurvivesPackLaunchAndExtract) {
  TimedTree timed;
  std::string payload = timed.pack("app.payload");
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    std::string launcher = timed.scratch / (cached ? "cached" : "app");
    std::vector<std::string> build = {"build", payload, "-o", launcher};
    if (cached) build.push_back("--cached");
    ASSERT_EQ(harness::morvax(build).status, 0);
    RunOptions options;
    options.env["TMPDIR"] = timed.scratch.path();
    options.env["XDG_CACHE_HOME"] = timed.scratch / "cache";
    RunResult result = harness::run(launcher, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected_times);
  }
  std::string out = timed.scratch / "out";
  ASSERT_EQ(harness::morvax({"extract", payload, out}).status, 0);
  struct stat status;
  ASSERT_EQ(stat((out + "/lib/module.py").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
}

// The frame's content, decoded whole.
std::string entry_stream_of(const std::string& payload) {
  std::string block = harness::read_file(payload);
  std::string frame = block.substr(payload_header_size, block.size() - payload_header_size - payload_trailer_size);
  std::string stream(1 << 20, '\0');
  size_t length = ZSTD_decompress(stream.data(), stream.size(), frame.data(), frame.size());
  if (ZSTD_isError(length)) throw std::runtime_error("cannot decode " + payload);
  stream.resize(length);
  return stream;
}

TEST(Times, TheSameTimesGiveTheSamePayloadAndNoTimesTheStreamAlone) {
  TimedTree timed;
  std::string first = timed.pack("first.payload");
  std::string again = timed.pack("again.payload");
  EXPECT_EQ(harness::read_file(first), harness::read_file(again));
  std::string plain = timed.pack("plain.payload", {"--no-times"});
  std::string timed_stream = entry_stream_of(first);
  std::string plain_stream = entry_stream_of(plain);
  // Without times the stream ends at its terminator; with them, the same
  // stream is followed by the table.
  ASSERT_FALSE(plain_stream.empty());
  EXPECT_EQ(plain_stream.back(), '\0');
  EXPECT_EQ(timed_stream.substr(0, plain_stream.size()), plain_stream);
  EXPECT_EQ(timed_stream.substr(plain_stream.size(), 8), std::string(times_table_marker, 8));
  // Another time is another payload.
  TimedTree::set_time(timed.tree + "/lib/module.py", 1600000001, 0);
  EXPECT_NE(harness::read_file(timed.pack("touched.payload")), harness::read_file(first));
  // A launcher without times unpacks files as new as their unpacking.
  std::string launcher = timed.scratch / "plain";
  ASSERT_EQ(harness::morvax({"build", plain, "-o", launcher}).status, 0);
  RunOptions options;
  options.env["TMPDIR"] = timed.scratch.path();
  RunResult result = harness::run(launcher, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("1600000000"), std::string::npos) << result.out;
}

TEST(Times, BytesAfterTheTerminatorWithoutTheMarkerHaveNoEffect) {
  harness::Sandbox sandbox;
  harness::EntryStream stream;
  stream.file("run", "#!/bin/sh\necho ran\n", 1);
  std::string terminated = stream.terminated();
  for (const std::string& after : {std::string("morvax:X garbage"), std::string("m"), std::string(7, '\0')}) {
    SCOPED_TRACE(after);
    std::string block = harness::make_block(harness::compress_frame(terminated + after));
    RunResult result = sandbox.launch(harness::build_launcher(block, sandbox.scratch.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
  }
}

TEST(Times, TheBuildCheckRefusesATableThatNamesNoFileOfTheStream) {
  harness::ScratchDirectory scratch;
  harness::EntryStream stream;
  stream.file("run", "#!/bin/sh\n", 1).link("link", "run");
  auto table = [](const std::vector<std::string>& names) {
    std::string records;
    for (const std::string& name : names) records += name + std::string(1, '\0') + std::string(12, '\0');
    return std::string(times_table_marker, 8) + harness::u64_le(records.size()) + records;
  };
  const struct {
    const char* label;
    std::vector<std::string> names;
    bool accepted;
  } cases[] = {
      {"every file", {"run"}, true},
      {"a link", {"run", "link"}, false},
      {"a name not in the stream", {"nope"}, false},
      {"a file twice", {"run", "run"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    harness::write_file(scratch / "app.payload",
                        harness::make_block(harness::compress_frame(stream.terminated() + table(c.names))));
    RunResult result = harness::morvax({"build", scratch / "app.payload", "-o", scratch / "app"});
    EXPECT_EQ(result.status == 0, c.accepted) << result.err;
    if (!c.accepted) {
      EXPECT_NE(result.err.find("the times table names"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
