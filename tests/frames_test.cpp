// Blocks cut into frames (pack --frames): what a launch unpacks from them
// on several threads against what it unpacks from one frame, what reads
// them front to back as before, what damage is refused, what a signal does
// meanwhile, and that build takes what a launch takes.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "payload/frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "payload/digest.h"
#include "payload/format.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/open_listener.h"

namespace {

namespace fs = std::filesystem;
using harness::HoldingOpens;
using harness::morvax;
using harness::RunOptions;
using harness::RunResult;
using harness::Sandbox;

// 200 bytes, so that a cut can fall well inside it.
const std::string long_name = "b/deep/" + std::string(193, 'n');

// The tree and where each of its entries begins in the entry stream:
// "main" first, then the rest in byte order.
struct Layout {
  uint64_t big = 0, empty = 0, link = 0, long_file = 0, z = 0;
};

Layout make_tree(const std::string& root) {
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b/deep");
  harness::write_file(root + "/main", harness::copy_tree_script(), 0755);
  harness::write_file(root + "/a/big", harness::noise(300000, 7));
  harness::write_file(root + "/a/empty", "");
  fs::create_symlink("big", root + "/a/link");
  harness::write_file(root + "/" + long_name, harness::noise(3000, 8), 0755);
  harness::write_file(root + "/z", "zed\n", 0600);
  Layout at;
  at.big = 4 + 2 + 8 + harness::copy_tree_script().size();
  at.empty = at.big + 5 + 2 + 8 + 300000;
  at.link = at.empty + 7 + 2 + 8;
  at.long_file = at.link + 6 + 2 + 3 + 1;
  at.z = at.long_file + long_name.size() + 2 + 8 + 3000;
  return at;
}

// The unpacked tree as a launch left it: names, kinds, modes, sizes and
// link targets, then each regular file's bytes and modification time.
std::string describe(const std::string& root) {
  std::string text = harness::tree_listing(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    struct stat status;
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    text += entry.path().string().substr(root.size()) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + " " +
            std::to_string(std::hash<std::string>{}(harness::read_file(entry.path()))) + "\n";
  }
  return text;
}

std::string pack(const std::string& tree, const std::string& output, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"pack", tree, "-o", output, "-q", "--level", "3"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunResult packed = morvax(arguments);
  EXPECT_EQ(packed.status, 0) << packed.err;
  return output;
}

// Builds with the check a user's build runs.
RunResult build(const std::string& payload, const std::string& launcher, const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments = {"build", payload, "-o", launcher};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return morvax(arguments);
}

// What one launch of launcher unpacked, as its main program copied it.
std::string unpacked_by(const Sandbox& sandbox, const std::string& launcher, RunOptions options = {}) {
  fs::remove_all(sandbox.copy);
  RunResult result = sandbox.launch(launcher, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(sandbox.tmp_contents().empty());
  return describe(sandbox.copy);
}

// A launcher of payload, per launch and cached (its first launch unpacks
// the kept tree, its second runs from it), unpacks what expected describes.
void expect_unpacks_to(const Sandbox& sandbox, const std::string& payload, const RunOptions& options,
                       const std::string& cache, const std::string& expected) {
  RunResult built = build(payload, sandbox.scratch / "cut");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "cut", options), expected);
  fs::remove_all(cache);
  ASSERT_EQ(build(payload, sandbox.scratch / "cut-cached", {"--cached"}).status, 0);
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "cut-cached", options), expected);
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "cut-cached", options), expected);
}

FrameIndex index_of(const std::string& block) {
  FrameIndex index;
  EXPECT_EQ(find_frame_index(reinterpret_cast<const unsigned char*>(block.data()), block.size(), &index),
            frame_index_found);
  return index;
}

// The record of frame number (from 0) in block: its offset in block.
size_t record_offset(const std::string& block, uint64_t number) {
  FrameIndex index = index_of(block);
  const unsigned char* at = index.records;
  for (uint64_t i = 0; i < number; i++) {
    FrameRecord record;
    at = read_frame_record(at, &record);
  }
  return static_cast<size_t>(at - reinterpret_cast<const unsigned char*>(block.data()));
}

// The index's own digest made to fit what was changed in it, so that only
// the frames can tell.
void redigest_index(std::string* block) {
  size_t end = block->size() - payload_trailer_size;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block->data());
  size_t length = static_cast<size_t>(bytes[end - 12]) | static_cast<size_t>(bytes[end - 11]) << 8 |
                  static_cast<size_t>(bytes[end - 10]) << 16 | static_cast<size_t>(bytes[end - 9]) << 24;
  size_t content = end - length;
  size_t digest_at = end - 8 - 4 - 8;
  unsigned char digest[8];
  encode_u64_le(payload_digest(bytes + content, digest_at - content, false), digest);
  block->replace(digest_at, 8, reinterpret_cast<const char*>(digest), 8);
}

void add_to_u64(std::string* block, size_t at, int64_t change) {
  unsigned char bytes[8];
  memcpy(bytes, block->data() + at, 8);
  encode_u64_le(decode_u64_le(bytes) + static_cast<uint64_t>(change), bytes);
  block->replace(at, 8, reinterpret_cast<const char*>(bytes), 8);
}

// A block of frames with each frame's content changed in place (its size
// kept, so that the records' entries and prefixes still hold) and
// compressed again: the records' offsets, lengths and digests, the
// index's digest and the trailer made to fit. *stream receives the whole
// changed entry stream, for a block of one frame to compare with.
std::string reframed(const std::string& block, const std::function<void(uint64_t, std::string*)>& change,
                     std::string* stream) {
  const FrameIndex index = index_of(block);
  std::vector<FrameRecord> records;
  std::vector<size_t> record_at;
  const unsigned char* at = index.records;
  for (uint64_t i = 0; i < index.frame_count; i++) {
    record_at.push_back(static_cast<size_t>(at - reinterpret_cast<const unsigned char*>(block.data())));
    FrameRecord record;
    at = read_frame_record(at, &record);
    records.push_back(record);
  }
  std::string changed = block.substr(0, payload_header_size);
  std::vector<std::string> frames;
  stream->clear();
  for (uint64_t i = 0; i < index.frame_count; i++) {
    const uint64_t end = i + 1 < index.frame_count ? records[i + 1].stream_offset : index.stream_length;
    std::string content(end - records[i].stream_offset, '\0');
    EXPECT_EQ(
        ZSTD_decompress(content.data(), content.size(), block.data() + records[i].block_offset, records[i].length),
        content.size());
    const size_t size = content.size();
    change(i, &content);
    EXPECT_EQ(content.size(), size);
    *stream += content;
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    frames.push_back(frame);
  }
  std::vector<uint64_t> offsets;
  for (const std::string& frame : frames) {
    offsets.push_back(changed.size());
    changed += frame;
  }
  changed += block.substr(index.frames_end, block.size() - payload_trailer_size - index.frames_end);
  changed += harness::u64_le(changed.size());
  const size_t shift = changed.size() - block.size();
  for (uint64_t i = 0; i < index.frame_count; i++) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(frames[i].data());
    changed.replace(record_at[i] + shift, 8, harness::u64_le(offsets[i]));
    changed.replace(record_at[i] + shift + 8, 8, harness::u64_le(frames[i].size()));
    changed.replace(record_at[i] + shift + 24, 8, harness::u64_le(payload_digest(bytes, frames[i].size(), false)));
  }
  redigest_index(&changed);
  return changed;
}

// Where each record of the times table in content (a frame's or a whole
// stream's) begins, by the name it holds.
std::map<std::string, size_t> time_records_in(const std::string& content) {
  std::map<std::string, size_t> records;
  const size_t marker = content.find(std::string(times_table_marker, sizeof times_table_marker));
  if (marker == std::string::npos) return records;
  unsigned char length[8];
  memcpy(length, content.data() + marker + 8, 8);
  const size_t end = marker + 16 + decode_u64_le(length);
  for (size_t at = marker + 16; at < end;) {
    const std::string name = content.c_str() + at;
    records[name] = at;
    at += name.size() + 1 + times_record_time_size;
  }
  return records;
}

// The line of a launch that failed, its target directory as "{DIR}".
std::string failure_line(const Sandbox& sandbox, const RunResult& result) {
  return std::regex_replace(result.out + result.err, std::regex(harness::regex_quote(sandbox.tmp) + "/onefile_[^/]+"),
                            "{DIR}");
}

// A refused launch: its program never ran, and nothing of it is left in
// the sandbox's TMPDIR.
void expect_nothing_ran_or_left(const Sandbox& sandbox) {
  EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// What a case launches: the changed stream in one frame, or the block of
// frames made of it.
std::string launched_block(bool one_frame, const std::string& stream, const std::string& frames) {
  return one_frame ? harness::make_block(harness::compress_frame(stream)) : frames;
}

// A launcher run with TMPDIR on tmpdir, held by holding (its
// wait_until_holding and release) somewhere in its unpack, then sent
// SIGTERM: it ends as interrupted, its program never run, its tree gone.
template <typename Holder>
void expect_a_signal_while_held_ends_the_launch(const Sandbox& sandbox, const std::string& launcher,
                                                const std::string& tmpdir, Holder& holding, const char* never_held) {
  RunOptions options;
  options.env["TMPDIR"] = tmpdir;
  options.env["MORVAX_TEST_COPY"] = sandbox.copy;
  harness::Process process(launcher, options);
  ASSERT_TRUE(holding.wait_until_holding()) << never_held;
  process.signal(SIGTERM);
  holding.release();
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.err, "Error, launch interrupted by a signal before the program started.\n");
  EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
  EXPECT_TRUE(fs::is_empty(tmpdir)) << "the tree was left";
}

// ---------------------------------------------------------------------------

TEST(Frames, ManyFramesUnpackToTheTreeOfOneFramePerLaunchAndCached) {
  Sandbox sandbox;
  const Layout at = make_tree(sandbox.scratch / "tree");
  const std::string tree = sandbox.scratch / "tree";
  const std::string one = pack(tree, sandbox.scratch / "one.payload", {"--frames", "1"});
  ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
  const std::string cache = sandbox.scratch / "cache";
  auto cuts = [](std::vector<uint64_t> offsets) {
    std::string text;
    for (uint64_t offset : offsets) {
      if (!text.empty()) text += ',';
      text += std::to_string(offset);
    }
    return text;
  };
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint64_t frames;  // as many as asked for, wherever the cuts fall
  };
  const Case cases[] = {
      {"inside a name, a size, a link's target and a long name; a file cut twice; at entry boundaries, after an "
       "empty file's head and after a file's head",
       {"--frame-cuts", cuts({2, at.big + 9, at.big + 15 + 1000, at.big + 15 + 150000, at.empty, at.link, at.link + 9,
                              at.long_file + 100, at.long_file + long_name.size() + 10,
                              at.long_file + long_name.size() + 10 + 1500, at.z + 1})},
       12},
      {"seven parts", {"--frames", "7"}, 7},
      {"frames of a few kilobytes", {"--frames", "100"}, 100},
  };
  for (mode_t umask : {mode_t{022}, mode_t{077}}) {
    RunOptions options;
    options.umask = umask;
    options.env["XDG_CACHE_HOME"] = cache;
    const std::string expected = unpacked_by(sandbox, sandbox.scratch / "one", options);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(umask));
      const std::string payload = pack(tree, sandbox.scratch / "cut.payload", c.options);
      FrameIndex index = index_of(harness::read_file(payload));
      EXPECT_EQ(index.frame_count, c.frames);
      expect_unpacks_to(sandbox, payload, options, cache, expected);
    }
  }
  // As many frames as the stream has bytes, nearly: many fall inside one
  // small entry, a byte apart, up to the stream's last byte.
  const std::string small = sandbox.scratch / "small";
  fs::create_directories(small);
  harness::write_file(small + "/main", harness::copy_tree_script(), 0755);
  harness::write_file(small + "/z", "zed\n");
  const uint64_t stream = 4 + 2 + 8 + harness::copy_tree_script().size() + 1 + 2 + 8 + 4;
  RunOptions options;
  options.env["XDG_CACHE_HOME"] = cache;
  ASSERT_EQ(
      build(pack(small, sandbox.scratch / "small-one.payload", {"--frames", "1"}), sandbox.scratch / "one").status, 0);
  const std::string expected = unpacked_by(sandbox, sandbox.scratch / "one", options);
  const std::string payload =
      pack(small, sandbox.scratch / "small-cut.payload", {"--frames", std::to_string(stream - 2)});
  EXPECT_EQ(index_of(harness::read_file(payload)).frame_count, stream - 2);
  expect_unpacks_to(sandbox, payload, options, cache, expected);
}

// A frame larger than its window is decoded with the pages behind the
// window given back: what the decoder still matches against, and the
// times table the main thread reads after the join, must stay. The big
// file repeats its parts 15.5 MiB apart, just inside the default window,
// in a first frame of 35 MiB; 3000 small files make a times table of 57 KB,
// which the last cut puts across a huge page's edge 5000 bytes after it
// starts, with a window of 1 KiB behind the frame's end. A block packed
// before windows were capped (window 27: the frame) gives nothing back.
TEST(Frames, FramesLargerThanTheirWindowUnpackToTheTreeOfOneFramePerLaunchAndCached) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree + "/a");
  fs::create_directories(tree + "/t");
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  constexpr size_t mib = 1 << 20;
  // Each mebibyte: half new, half the new half of 15 MiB before, so that
  // every piece of input decodes to a little more output and matches
  // 15.5 MiB back.
  std::string content;
  for (uint64_t i = 0; i < 36; i++) {
    content += harness::noise(mib / 2, 21 + i);
    content += harness::noise(mib / 2, i >= 15 ? 21 + i - 15 : 100 + i);
  }
  harness::write_file(tree + "/a/big", content);
  constexpr int small_files = 3000;
  constexpr size_t small_size = 600;
  for (int i = 0; i < small_files; i++) {
    char name[8];
    snprintf(name, sizeof name, "%04d", i);
    harness::write_file(tree + "/t/" + name, harness::noise(small_size, 100 + static_cast<uint64_t>(i)));
  }
  // main, a/big, then t/0000 to t/2999 (name, NUL, flags, size, content).
  const uint64_t big = 4 + 2 + 8 + harness::copy_tree_script().size();
  const uint64_t terminator = big + 5 + 2 + 8 + 36 * mib + small_files * (6 + 2 + 8 + small_size);
  const std::string first_cut = std::to_string(big + 15 + 35 * mib);
  const std::string last_cut = std::to_string(terminator - (2 * mib - 5000));

  const std::string one = pack(tree, sandbox.scratch / "one.payload", {"--frames", "1"});
  ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
  const std::string cache = sandbox.scratch / "cache";
  RunOptions options;
  options.env["XDG_CACHE_HOME"] = cache;
  const std::string expected = unpacked_by(sandbox, sandbox.scratch / "one", options);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint64_t window;
  };
  const Case cases[] = {
      {"the default window, 16 MiB, in a frame of 35 MiB", {"--frame-cuts", first_cut}, 16 * mib},
      {"a window of 1 KiB behind the times table",
       {"--frame-cuts", first_cut + "," + last_cut, "--frame-window-log", "10"},
       1024},
      {"the window of blocks before the cap: the frame", {"--frame-cuts", first_cut, "--frame-window-log", "27"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string payload = pack(tree, sandbox.scratch / "cut.payload", c.options);
    const std::string block = harness::read_file(payload);
    const FrameIndex index = index_of(block);
    FrameRecord first;
    (void)read_frame_record(index.records, &first);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, index.block + first.block_offset, first.length), 0u);
    if (c.window == 0) {
      EXPECT_EQ(header.windowSize, header.frameContentSize);
    } else {
      EXPECT_EQ(header.windowSize, c.window);
      EXPECT_GT(header.frameContentSize, header.windowSize + 4 * mib) << "no page goes back in the frame";
    }
    expect_unpacks_to(sandbox, payload, options, cache, expected);
  }
}

// The frames are one zstd stream, the index skipped: zstd reads them, and
// so does a launcher built before frames, to the same stream and tree.
TEST(Frames, ZstdAndALauncherImageOfBeforeFramesReadThemFrontToBack) {
  Sandbox sandbox;
  const Layout at = make_tree(sandbox.scratch / "tree");
  const std::string tree = sandbox.scratch / "tree";
  const std::string one = pack(tree, sandbox.scratch / "one.payload", {"--frames", "1"});
  const std::string cut = pack(tree, sandbox.scratch / "cut.payload",
                               {"--frame-cuts", std::to_string(2) + "," + std::to_string(at.big + 1000) + "," +
                                                    std::to_string(at.long_file + 50)});
  auto stream_of = [&](const std::string& payload) {
    std::string block = harness::read_file(payload);
    harness::write_file(payload + ".zst",
                        block.substr(payload_header_size, block.size() - payload_header_size - payload_trailer_size));
    RunResult decoded = harness::shell("zstd -dc < '" + payload + ".zst'");
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    return decoded.out;
  };
  const std::string stream = stream_of(one);
  EXPECT_GT(stream.size(), 300000u);
  EXPECT_EQ(stream_of(cut), stream);

  // The command beside the image of the release before frames, which it
  // then builds with.
  const std::string old = sandbox.scratch / "old";
  fs::create_directories(old);
  fs::copy_file(harness::morvax_executable(), old + "/morvax");
  fs::copy_file(std::string(MORVAX_SOURCE_DIR) + "/tests/data/morvax-launcher-3026d3a", old + "/morvax-launcher");
  RunOptions build_options;
  build_options.arguments = {"build", cut, "-o", sandbox.scratch / "old-app"};
  RunResult built = harness::run(old + "/morvax", build_options);
  ASSERT_EQ(built.status, 0) << built.err;
  ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "old-app"), unpacked_by(sandbox, sandbox.scratch / "one"));

  // auto's one frame, which records its content size, is read by zstd and
  // by that image alike.
  const std::string sized = pack(tree, sandbox.scratch / "sized.payload", {});
  EXPECT_EQ(stream_of(sized), stream);
  build_options.arguments = {"build", sized, "-o", sandbox.scratch / "old-sized"};
  built = harness::run(old + "/morvax", build_options);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "old-sized"), unpacked_by(sandbox, sandbox.scratch / "one"));
}

TEST(Frames, DamageIsRefusedByTheLaunchWithNothingRunAndByBuild) {
  Sandbox sandbox;
  const Layout at = make_tree(sandbox.scratch / "tree");
  const std::string payload =
      pack(sandbox.scratch / "tree", sandbox.scratch / "cut.payload",
           {"--frame-cuts",
            std::to_string(at.big + 100) + "," + std::to_string(at.big + 200000) + "," + std::to_string(at.link + 3)});
  const std::string block = harness::read_file(payload);
  FrameIndex index = index_of(block);
  ASSERT_EQ(index.frame_count, 4u);
  FrameRecord second;
  (void)read_frame_record(reinterpret_cast<const unsigned char*>(block.data()) + record_offset(block, 1), &second);
  const std::string damaged = "Error, the attached data is damaged.";
  struct Case {
    const char* what;
    std::function<void(std::string*)> change;
  };
  const Case cases[] = {
      {"a byte of a frame flipped", [&](std::string* b) { (*b)[second.block_offset + second.length / 2] ^= 0x20; }},
      {"a byte of the index flipped", [&](std::string* b) { (*b)[record_offset(*b, 2) + 40] ^= 1; }},
      {"a frame's start one byte further into its file",
       [&](std::string* b) {
         add_to_u64(b, record_offset(*b, 2) + 40, 1);
         redigest_index(b);
       }},
      {"a frame's start in another entry",
       [&](std::string* b) {
         add_to_u64(b, record_offset(*b, 3) + 32, 1);
         redigest_index(b);
       }},
      {"two frames' records in each other's place: offsets that do not follow",
       [&](std::string* b) {
         add_to_u64(b, record_offset(*b, 1) + 16, 7);
         redigest_index(b);
       }},
      {"the last frame cut short",
       [&](std::string* b) {
         size_t index_start = static_cast<size_t>(index_of(*b).index_offset);
         b->erase(index_start - 5, 5);
         unsigned char trailer[8];
         encode_u64_le(b->size() - payload_trailer_size, trailer);
         b->replace(b->size() - 8, 8, reinterpret_cast<const char*>(trailer), 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = block;
    c.change(&changed);
    const std::string launcher = harness::build_launcher(changed, sandbox.scratch.path(), "damaged", {"--no-verify"});
    fs::remove_all(sandbox.copy);
    RunResult result = sandbox.launch(launcher);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out + result.err, damaged + "\n");
    expect_nothing_ran_or_left(sandbox);
    // Asked what it carries, the launcher refuses the same damage rather
    // than list it.
    RunOptions listing;
    listing.env["MORVAX_LAUNCHER"] = "list";
    RunResult listed = sandbox.launch(launcher, listing);
    EXPECT_EQ(listed.status, 2);
    EXPECT_NE((listed.out + listed.err).find(damaged), std::string::npos) << listed.out << listed.err;
    EXPECT_EQ(listed.out.find("\nfile "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("of entry stream"), std::string::npos) << listed.out;
    RunResult built = build(sandbox.scratch / "damaged.payload", sandbox.scratch / "checked");
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("would fail at launch: " + damaged), std::string::npos) << built.err;
    EXPECT_FALSE(harness::exists(sandbox.scratch / "checked"));
  }
}

// A signal while the workers write their frames' files ends the launch:
// the tree goes, the program never runs. The launch is held midway by
// holding its opens of files (the 51st of 3000) while the signal comes.
TEST(Frames, ASignalDuringTheParallelUnpackEndsItWithTheTreeRemoved) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree);
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  const std::string chunk = harness::noise(4096, 3);
  constexpr int files = 3000;
  for (int i = 0; i < files; i++) {
    fs::create_directories(tree + "/data/" + std::to_string(i % 30));
    harness::write_file(tree + "/data/" + std::to_string(i % 30) + "/" + std::to_string(i), chunk);
  }
  const std::string payload = pack(tree, sandbox.scratch / "big.payload", {"--frames", "8", "--level", "1"});
  ASSERT_EQ(build(payload, sandbox.scratch / "big").status, 0);
  harness::TmpfsMount tmp(sandbox.scratch / "tmpfs", 0, "mode=0700");
  if (tmp.path.empty()) GTEST_SKIP() << "no tmpfs of the test's own here: " << strerror(tmp.error);
  HoldingOpens holding(tmp.path, 50);
  if (!holding.available()) GTEST_SKIP() << "no fanotify permission events here";
  expect_a_signal_while_held_ends_the_launch(sandbox, sandbox.scratch / "big", tmp.path, holding,
                                             "the launch never opened its 51st file");
}

// A signal while the threads give the files their times ends the launch:
// the tree goes, the program never runs. The launch is held at the first
// open of a directory once a file has its time back (stat alone tells: the
// listener opens nothing on its own mount); each thread's part of the
// table names directories of one file each, more than one, so that each
// thread opens one after it has set a time.
TEST(Frames, ASignalWhileTheThreadsGiveTheTimesEndsTheLaunchWithTheTreeRemoved) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  std::vector<std::string> files = {"main"};
  for (int i = 0; i < 100; i++) files.push_back((i < 10 ? "d0" : "d") + std::to_string(i) + "/f");
  constexpr int aged = 100000;
  for (const std::string& name : files) {
    fs::create_directories(fs::path(tree + "/" + name).parent_path());
    const bool main = name == "main";
    harness::write_file(tree + "/" + name,
                        main ? harness::copy_tree_script() : harness::noise(1000, std::hash<std::string>{}(name)),
                        main ? 0755 : 0644);
    harness::age(tree + "/" + name, aged);
  }
  const std::string payload = pack(tree, sandbox.scratch / "timed.payload", {"--frames", "4"});
  ASSERT_EQ(build(payload, sandbox.scratch / "timed").status, 0);
  harness::TmpfsMount tmp(sandbox.scratch / "tmpfs", 0, "mode=0700");
  if (tmp.path.empty()) GTEST_SKIP() << "no tmpfs of the test's own here: " << strerror(tmp.error);
  const time_t before_launch = time(nullptr) - aged / 2;
  harness::OpenListener holding(tmp.path, harness::OpenListener::files_and_directories_on_mount, [&](int opened) {
    struct stat status;
    if (fstat(opened, &status) != 0 || !S_ISDIR(status.st_mode)) return true;
    // The opened directory's place, below the launch's target directory.
    std::string place(4096, '\0');
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(opened)).c_str(), place.data(), place.size() - 1);
    if (length <= 0 || place.compare(0, tmp.path.size() + 1, tmp.path + "/") != 0) return true;
    place.resize(static_cast<size_t>(length));
    const std::string target = place.substr(0, place.find('/', tmp.path.size() + 1));
    for (const std::string& name : files) {
      if (lstat((target + "/" + name).c_str(), &status) == 0 && status.st_mtime < before_launch) return false;
    }
    return true;
  });
  expect_a_signal_while_held_ends_the_launch(sandbox, sandbox.scratch / "timed", tmp.path, holding,
                                             "the launch never opened a directory once its files were written");
}

// Where a launch's decoder finds frames, build's check finds them too: a
// skippable frame before the data, data in several frames without an index.
TEST(Frames, BuildAcceptsTheBlocksALaunchAccepts) {
  Sandbox sandbox;
  harness::EntryStream stream;
  stream.file("main", harness::copy_tree_script(), 1).file("data", "some data\n");
  const std::string whole = stream.terminated();
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x05\x00\x00\x00", 8) + "notes";
  struct Case {
    const char* what;
    std::string frames;
  };
  const Case cases[] = {
      {"a skippable frame before the data frame", skippable + harness::compress_frame(whole)},
      {"the stream in two frames, no index",
       harness::compress_frame(whole.substr(0, 7)) + harness::compress_frame(whole.substr(7))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string launcher = harness::build_launcher(harness::make_block(c.frames), sandbox.scratch.path());
    fs::remove_all(sandbox.copy);
    RunResult launched = sandbox.launch(launcher);
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    EXPECT_EQ(harness::read_file(sandbox.copy + "/data"), "some data\n");
    RunResult built = build(sandbox.scratch / "app.payload", sandbox.scratch / "checked");
    EXPECT_EQ(built.status, 0) << built.err;
  }
}

// Parents entered in any order by the threads: a chain of directories
// deeper than a thread keeps open (and than the sequential unpacker
// keeps), with a file at each level, and wide directories side by side
// on both sides of it, cut into many frames so that each thread comes
// into the tree at another place, climbs out of the chain and back into
// it, per launch and cached.
TEST(Frames, DeepAndWideTreesCutIntoFramesUnpackToTheTreeOfOneFrame) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree);
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  std::string chain = "m";
  for (int level = 0; level < 40; level++) {
    chain += "/" + std::to_string(level % 10);
    fs::create_directories(tree + "/" + chain);
    harness::write_file(tree + "/" + chain + "/f", harness::noise(500, 300 + static_cast<uint64_t>(level)));
    if (level % 7 == 0) harness::write_file(tree + "/" + chain + "/g", "g");
  }
  for (const char* side : {"a", "z"}) {
    for (int directory = 0; directory < 12; directory++) {
      const std::string wide = tree + "/" + side + "/" + std::to_string(directory) + "/in";
      fs::create_directories(wide);
      for (int file = 0; file < 15; file++) {
        harness::write_file(wide + "/" + std::to_string(file), harness::noise(700, 50 + static_cast<uint64_t>(file)));
      }
    }
  }
  const std::string one = pack(tree, sandbox.scratch / "one.payload", {"--frames", "1"});
  ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
  RunOptions options;
  options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
  const std::string expected = unpacked_by(sandbox, sandbox.scratch / "one", options);
  EXPECT_NE(expected.find(chain + "/f"), std::string::npos);
  for (const char* frames : {"9", "60"}) {
    SCOPED_TRACE(std::string(frames) + " frames");
    const std::string payload = pack(tree, sandbox.scratch / "cut.payload", {"--frames", frames});
    EXPECT_GE(index_of(harness::read_file(payload)).frame_count, 9u);
    expect_unpacks_to(sandbox, payload, options, sandbox.scratch / "cache", expected);
  }
}

// The times go on every thread: a record that fails, in the first
// thread's part of the table or the last one's, ends the launch with the
// line a launch of one frame gives, the tree removed and nothing run.
TEST(Frames, ATimeRecordThatFailsOnAnyThreadEndsTheLaunchAsInOneFrame) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree + "/t");
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  for (int i = 0; i < 400; i++) {
    char name[8];
    snprintf(name, sizeof name, "%04d", i);
    harness::write_file(tree + "/t/" + name, harness::noise(1000, 700 + static_cast<uint64_t>(i)));
  }
  fs::create_symlink("t", tree + "/l");
  const std::string block = harness::read_file(pack(tree, sandbox.scratch / "cut.payload", {"--frames", "8"}));
  const uint64_t frames = index_of(block).frame_count;
  ASSERT_GE(frames, 2u);
  struct Case {
    const char* what;
    const char* record;
    std::function<void(std::string*, size_t)> change;
    std::string line;
  };
  auto rename_to = [](const std::string& name) {
    return [name](std::string* content, size_t at) { content->replace(at, name.size(), name); };
  };
  const Case cases[] = {
      {"the first record names nothing", "main", rename_to("mane"),
       "Error, failed to open '{DIR}/mane' for writing.: No such file or directory"},
      {"the last record names nothing", "t/0399", rename_to("t/9399"),
       "Error, failed to open '{DIR}/t/9399' for writing.: No such file or directory"},
      {"the last record below a file", "t/0399", rename_to("main/x"),
       "Error, failed to open '{DIR}/main/x' for writing.: Not a directory"},
      {"the last record through a link", "t/0399", rename_to("l/0399"),
       "Error, entry 'l/0399' passes through a symbolic link."},
      {"the last record's time is none", "t/0399",
       [](std::string* content, size_t at) { content->replace(at + 7 + 8, 4, std::string(4, '\xff')); },
       "Error, the time of 't/0399' is not a time."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream;
    const std::string changed = reframed(
        block,
        [&](uint64_t frame, std::string* content) {
          if (frame + 1 != frames) return;
          const auto records = time_records_in(*content);
          ASSERT_EQ(records.count(c.record), 1u);
          c.change(content, records.at(c.record));
        },
        &stream);
    for (bool one_frame : {false, true}) {
      SCOPED_TRACE(one_frame ? "one frame" : "frames");
      const std::string launched = launched_block(one_frame, stream, changed);
      fs::remove_all(sandbox.copy);
      RunResult result = sandbox.launch(sandbox.launcher(launched, "timed", {"--no-verify"}));
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(failure_line(sandbox, result), c.line + "\n");
      expect_nothing_ran_or_left(sandbox);
    }
  }
}

// A link and an entry of another frame below its name: whichever thread
// comes first, the launch refuses (the entry passes through the link, or
// the link finds the entry's directory standing at its name), nothing is
// written through the link, the tree is removed and nothing runs. The
// link leads to a directory outside, which must stay empty.
TEST(Frames, ALinkWhereAnotherFramesEntryNeedsADirectoryIsRefusedWithNothingWrittenThroughIt) {
  Sandbox sandbox;
  const std::string outside = sandbox.scratch / "outside";
  fs::create_directories(outside);
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree + "/a/k");
  fs::create_directories(tree + "/a/m");
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  harness::write_file(tree + "/a/k/x", harness::noise(3000, 1));
  fs::create_symlink(outside, tree + "/a/l");
  harness::write_file(tree + "/a/m/x", harness::noise(3000, 2));
  // main, then a/k/x, a/l and a/m/x, each in a frame of its own.
  const uint64_t after_main = 4 + 2 + 8 + harness::copy_tree_script().size();
  const uint64_t after_k = after_main + 5 + 2 + 8 + 3000;
  const uint64_t after_l = after_k + 3 + 2 + outside.size() + 1;
  const std::string block = harness::read_file(pack(
      tree, sandbox.scratch / "cut.payload",
      {"--frame-cuts", std::to_string(after_main) + "," + std::to_string(after_k) + "," + std::to_string(after_l)}));
  ASSERT_EQ(index_of(block).frame_count, 4u);
  const std::string through = "Error, entry 'a/l/x' passes through a symbolic link.";
  const std::string exists = "Error, failed to open '{DIR}/a/l' for writing.: File exists";
  struct Case {
    const char* what;
    const char* file;
    std::string one_frame_line;
  };
  const Case cases[] = {
      {"the entry in the frame after the link's", "a/m/x", through},
      {"the entry in the frame before the link's", "a/k/x", exists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream;
    const std::string changed = reframed(
        block,
        [&](uint64_t, std::string* content) {
          for (size_t at = 0; (at = content->find(std::string(c.file) + '\0', at)) != std::string::npos;) {
            content->replace(at, 5, "a/l/x");
          }
        },
        &stream);
    ASSERT_NE(stream.find(std::string("a/l/x\0", 6)), std::string::npos);
    for (bool one_frame : {true, false}) {
      SCOPED_TRACE(one_frame ? "one frame" : "frames");
      const std::string launched = launched_block(one_frame, stream, changed);
      fs::remove_all(sandbox.copy);
      RunResult result = sandbox.launch(sandbox.launcher(launched, "linked", {"--no-verify"}));
      EXPECT_EQ(result.status, 2);
      const std::string line = failure_line(sandbox, result);
      if (one_frame) {
        EXPECT_EQ(line, c.one_frame_line + "\n");
      } else {
        EXPECT_TRUE(line == through + "\n" || line == exists + "\n") << line;
      }
      EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
      expect_nothing_ran_or_left(sandbox);
    }
  }
}

}  // namespace

// A block of one frame above a few MiB is written by a thread beside the
// decoder, in slots of 1 MiB taken in turn across files, which the decoder
// decodes into directly, while that thread makes the decoder's history
// present (a block of 8 MiB or more has it in a mapping of its own): files
// of an odd and an even number of slots, one executable, a small one
// between them, unpack to the same tree as the same stream cut into
// frames.
TEST(Frames, OneLargeFrameWrittenBesideTheDecoderUnpacksTheSameTree) {
  Sandbox sandbox;
  const std::string tree = sandbox.scratch / "tree";
  fs::create_directories(tree + "/data");
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  harness::write_file(tree + "/data/a-three-slots", harness::noise((5 << 20) / 2, 21));
  harness::write_file(tree + "/data/b-small", harness::noise(5000, 22));
  harness::write_file(tree + "/data/c-two-slots", harness::noise((3 << 20) / 2, 23), 0755);
  harness::write_file(tree + "/data/d-four-slots", harness::noise((13 << 20) / 4, 24));
  harness::write_file(tree + "/data/e-two-slots", harness::noise((5 << 20) / 4, 25));
  const std::string one = pack(tree, sandbox.scratch / "one.payload", {"--frames", "1"});
  const std::string cut = pack(tree, sandbox.scratch / "cut.payload", {"--frames", "3"});
  ASSERT_GT(harness::read_file(one).size(), size_t{8} << 20);
  ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
  ASSERT_EQ(build(cut, sandbox.scratch / "cut").status, 0);
  const std::string expected = unpacked_by(sandbox, sandbox.scratch / "cut");
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "one"), expected);
  ASSERT_EQ(build(one, sandbox.scratch / "one-cached", {"--cached"}).status, 0);
  EXPECT_EQ(unpacked_by(sandbox, sandbox.scratch / "one-cached"), expected);
}

namespace {

// main, then data/a and data/b of 2.5 MiB each: one frame of 5 MiB of
// noise, whose files the writer beside the decoder writes in three slots
// each.
harness::EntryStream two_large_files() {
  harness::EntryStream stream;
  stream.file("main", harness::copy_tree_script(), 1)
      .file("data/a", harness::noise((5 << 20) / 2, 31))
      .file("data/b", harness::noise((5 << 20) / 2, 32));
  return stream;
}

// The directory of the sandbox's own, bound at where: a mount to hold
// accesses on, of the sandbox's file system (one that raises pre-content
// events, where tmpfs does not), touching no other process's files.
struct BindMount {
  std::string path;
  BindMount(const std::string& directory, const std::string& where) {
    fs::create_directories(where);
    if (mount(directory.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0) path = where;
  }
  ~BindMount() {
    if (!path.empty()) (void)umount2(path.c_str(), MNT_DETACH);
  }
};

// Whether fd is data/b of at least size bytes.
bool is_b_from(int fd, off_t size) {
  char link[PATH_MAX];
  const std::string at = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = readlink(at.c_str(), link, sizeof link - 1);
  if (length <= 0) return false;
  const std::string path(link, static_cast<size_t>(length));
  struct stat status;
  return path.size() > 7 && path.compare(path.size() - 7, 7, "/data/b") == 0 && fstat(fd, &status) == 0 &&
         status.st_size >= size;
}

}  // namespace

// The writer thread held in its write() (a pre-content permission event,
// which the kernel raises before a write's bytes go in): a signal, or the
// decoder failing beside it, ends the launch while the write is still
// held, the tree removed, nothing run. The launch neither waits for its
// writer nor has it write on. The signal comes once the last slot of the
// last file is held, with nothing left to decode: the launch waits for
// the writer then, and only the signal can end that wait. The decoder
// fails in b's second slot, which it fills while the writer writes the
// first; the writer may not have started that write when it fails (the
// decoder never waits for a write to start), and the launch ends all the
// same.
TEST(Frames, ALaunchEndsWithoutWaitingForItsWritersHeldWrite) {
  const std::string interrupted = "Error, launch interrupted by a signal before the program started.\n";
  const std::string stream = two_large_files().terminated();
  const std::string frame = harness::compress_frame(stream);
  struct Case {
    const char* what;
    std::string block;
    off_t held_from;  // b's write held once b has this many bytes
    int signal_number;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"a signal while b's last slot is written", harness::make_block(frame), 2 << 20, SIGTERM, 128 + SIGTERM, "",
       interrupted},
      // Cut in b's second slot: the decoder fails while the first is held.
      {"the frame cut short while b's first slot is written",
       harness::make_block(frame.substr(0, frame.size() * 4 / 5)), 0, 0, 2, "Error, couldn't decode attached data.\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    ASSERT_GT(c.block.size(), size_t{4} << 20);
    const std::string launcher = sandbox.launcher(c.block, "app", {"--no-verify"});
    BindMount tmp(sandbox.tmp, sandbox.scratch / "held");
    if (tmp.path.empty()) GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    harness::OpenListener holding(tmp.path, harness::OpenListener::contents_on_mount,
                                  [held_from = c.held_from](int fd) { return !is_b_from(fd, held_from); });
    if (!holding.available()) GTEST_SKIP() << "no pre-content permission events on this file system";
    RunOptions options;
    options.env["TMPDIR"] = tmp.path;
    options.env["MORVAX_TEST_COPY"] = sandbox.copy;
    harness::Process process(launcher, options);
    if (c.signal_number != 0) {
      ASSERT_TRUE(holding.wait_until_holding()) << "the writer never wrote b";
      process.signal(c.signal_number);
    }
    RunResult result;
    EXPECT_TRUE(holding.ended_while_holding(process, &result)) << "the launch waited for its writer";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the tree was left";
  }
}

// A write that fails on the writer thread ends the launch with the
// unpacker's line, naming the file, and the tree removed: a file system
// that fills up (no room recorded in the launcher, so that the launch
// starts), a file larger than the process may write.
TEST(Frames, AWriteTheWriterCannotMakeEndsTheLaunch) {
  struct Case {
    const char* what;
    const char* tmpfs_options;  // a TMPDIR of this size, or the sandbox's
    rlim_t file_size_limit;
    std::string file, reason;
  };
  const Case cases[] = {
      {"no space left", "size=3m,mode=0700", RLIM_INFINITY, "data/b", "No space left on device"},
      {"the file size limit", nullptr, 2 << 20, "data/a", "File too large"},
  };
  const std::string block = harness::block_of(two_large_files());
  ASSERT_GT(block.size(), size_t{4} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const std::string launcher = sandbox.launcher(block, "app", {"--no-verify"});
    std::string tmp = sandbox.tmp;
    std::optional<harness::TmpfsMount> small;
    if (c.tmpfs_options != nullptr) {
      small.emplace(sandbox.scratch / "small", 0, c.tmpfs_options);
      if (small->path.empty()) GTEST_SKIP() << "no tmpfs of the test's own here: " << strerror(small->error);
      tmp = small->path;
    }
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    const rlim_t limit = c.file_size_limit;
    options.before_exec = [limit] {
      struct rlimit file_size = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(125);
    };
    RunResult result = sandbox.launch(launcher, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("Error, couldn't unpack file to target path '" + harness::regex_quote(tmp) + "/[^/]+/" +
                               c.file + "'\\.: " + c.reason + "\n")))
        << result.err;
    EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the tree was left";
  }
}

namespace {

// main, then data/a and data/b of 8 MiB of noise each, in two frames: a
// thread for each, and a writer beside each where there are 4 cores. The
// first frame holds a whole and b's front.
std::string two_frames_of_noise(const Sandbox& sandbox, const std::vector<std::string>& options) {
  const std::string tree = sandbox.scratch / "noise";
  fs::create_directories(tree + "/data");
  harness::write_file(tree + "/main", harness::copy_tree_script(), 0755);
  harness::write_file(tree + "/data/a", harness::noise(8 << 20, 41));
  harness::write_file(tree + "/data/b", harness::noise(8 << 20, 42), 0755);
  std::vector<std::string> arguments = {"--frames", "2"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return pack(tree, sandbox.scratch / "noise.payload", arguments);
}

// Whether every thread of process pid sleeps in a futex wait or is held
// in a write or an open, and one is held: those held, the others as far on as they
// let them go.
bool each_waits_or_is_held(pid_t pid) {
  int held = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    long number = -1;
    std::ifstream(task.path() / "syscall") >> number;
    if (number == SYS_pwrite64 || number == SYS_write || number == SYS_openat) {
      held++;
    } else if (number != SYS_futex) {
      return false;
    }
  }
  return held > 0;
}

}  // namespace

// The writes of a file held on the threads that write it (the writers
// beside their frames' decoders, where the cores allow them) while the
// rest of the launch goes as far as it may: a decoder runs ahead in a
// window of 1 KiB. Released, the launch unpacks the
// tree of one frame (no page the writer had still to write was given
// back); interrupted first, it ends as interrupted with its tree removed
// and nothing run.
TEST(Frames, AFrameWritersHeldWriteLetsItsDecoderRunAheadAndASignalEndTheLaunch) {
  const std::string interrupted = "Error, launch interrupted by a signal before the program started.\n";
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "a signal while held" : "released");
    Sandbox sandbox;
    const std::string cut = two_frames_of_noise(sandbox, {"--frame-window-log", "10"});
    ASSERT_EQ(build(cut, sandbox.scratch / "cut").status, 0);
    const std::string block = harness::read_file(cut);
    const FrameIndex index = index_of(block);
    ASSERT_EQ(index.frame_count, 2u);
    FrameRecord first;
    (void)read_frame_record(index.records, &first);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, index.block + first.block_offset, first.length), 0u);
    ASSERT_GT(header.frameContentSize, header.windowSize + (6 << 20)) << "the decoder cannot run ahead";
    const std::string one = pack(sandbox.scratch / "noise", sandbox.scratch / "one.payload", {"--frames", "1"});
    ASSERT_EQ(build(one, sandbox.scratch / "one").status, 0);
    const std::string expected = unpacked_by(sandbox, sandbox.scratch / "one");
    fs::remove_all(sandbox.copy);

    BindMount tmp(sandbox.tmp, sandbox.scratch / "held");
    if (tmp.path.empty()) GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    // a's writes, in both frames: the first frame's are in its buffer from
    // the start.
    harness::OpenListener holding(tmp.path, harness::OpenListener::contents_on_mount, [](int fd) {
      char link[PATH_MAX];
      const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      return length <= 0 || std::string(link, static_cast<size_t>(length)).find("/data/a") == std::string::npos;
    });
    if (!holding.available()) GTEST_SKIP() << "no pre-content permission events on this file system";
    RunOptions options;
    options.env["TMPDIR"] = tmp.path;
    options.env["MORVAX_TEST_COPY"] = sandbox.copy;
    harness::Process process(sandbox.scratch / "cut", options);
    ASSERT_TRUE(holding.wait_until_holding()) << "a was never written";
    EXPECT_TRUE(harness::wait_until([&] { return each_waits_or_is_held(process.pid()); }))
        << "the launch's other threads never waited";
    if (signalled) process.signal(SIGTERM);
    holding.release();
    RunResult result = process.wait();
    if (signalled) {
      EXPECT_EQ(result.status, 128 + SIGTERM);
      EXPECT_EQ(result.err, interrupted);
      EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(describe(sandbox.copy), expected);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the tree was left";
  }
}

// A write that fails on a frame's writer ends the launch with the
// unpacker's line, naming a file the frames write, and the tree removed:
// the file system has room for the tree when the launch checks, and is
// filled (through a file opened before, so that nothing else is held)
// while the launch's first open of a file is held.
TEST(Frames, AWriteAFramesWriterCannotMakeEndsTheLaunch) {
  Sandbox sandbox;
  ASSERT_EQ(build(two_frames_of_noise(sandbox, {}), sandbox.scratch / "cut").status, 0);
  harness::TmpfsMount small(sandbox.scratch / "small", 0, "size=20m,mode=0700");
  if (small.path.empty()) GTEST_SKIP() << "no tmpfs of the test's own here: " << strerror(small.error);
  const int filler = open((small.path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0) << strerror(errno);
  HoldingOpens holding(small.path, 0);
  if (!holding.available()) GTEST_SKIP() << "no fanotify permission events here";
  RunOptions options;
  options.env["TMPDIR"] = small.path;
  options.env["MORVAX_TEST_COPY"] = sandbox.copy;
  harness::Process process(sandbox.scratch / "cut", options);
  ASSERT_TRUE(holding.wait_until_holding()) << "the launch never opened a file";
  // All but a mebibyte of what is left: a and b no longer fit.
  struct statvfs room;
  ASSERT_EQ(fstatvfs(filler, &room), 0);
  const std::string zeros(1 << 16, '\0');
  for (uint64_t left = room.f_bavail * room.f_frsize - (1 << 20); left > 0;) {
    const ssize_t written = write(filler, zeros.data(), std::min<uint64_t>(left, zeros.size()));
    ASSERT_GT(written, 0) << strerror(errno);
    left -= static_cast<uint64_t>(written);
  }
  close(filler);
  holding.release();
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("Error, couldn't unpack file to target path '" + harness::regex_quote(small.path) +
                             "/[^/]+/data/[ab]'\\.: No space left on device\n")))
      << result.err;
  EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(small.path)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"filler"}) << "the tree was left";
}

// A name refused early in the first frame and that frame undecodable near
// its end (its digest made to fit): the launch reports the name, as one
// frame does, also when the decoder reaches the damage before its writer
// has read the name (the launch's opens held until the decoder has gone
// as far as it may).
TEST(Frames, TheFailureEarliestInAFrameIsTheOneReportedWhateverItsWriterLagsBehind) {
  Sandbox sandbox;
  const std::string block = harness::read_file(two_frames_of_noise(sandbox, {}));
  std::string stream;
  std::string changed = reframed(
      block,
      [](uint64_t frame, std::string* content) {
        if (frame != 0) return;
        const size_t at = content->find(std::string("data/a\0", 7));
        ASSERT_NE(at, std::string::npos);
        content->replace(at, 6, "../dat");
      },
      &stream);
  FrameRecord first;
  const size_t first_at = record_offset(changed, 0);
  (void)read_frame_record(reinterpret_cast<const unsigned char*>(changed.data()) + first_at, &first);
  // The block 2 MiB into the frame (of noise: stored, not compressed, so
  // within the decoder's lead on its writer) given the type zstd reserves.
  const size_t frame_at = first.block_offset;
  size_t block_at = frame_at + ZSTD_frameHeaderSize(changed.data() + frame_at, first.length);
  for (;;) {
    const unsigned char* header = reinterpret_cast<const unsigned char*>(changed.data()) + block_at;
    const uint32_t word = header[0] | header[1] << 8 | header[2] << 16;
    if ((word & 1) || block_at - frame_at >= (2 << 20)) {
      changed[block_at] = static_cast<char>(header[0] | 6);
      break;
    }
    block_at += 3 + (((word >> 1) & 3) == 1 ? 1 : word >> 3);
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(changed.data()) + first.block_offset;
  changed.replace(first_at + 24, 8, harness::u64_le(payload_digest(bytes, first.length, false)));
  redigest_index(&changed);
  const std::string launcher = harness::build_launcher(changed, sandbox.scratch.path(), "cut", {"--no-verify"});
  const std::string one =
      sandbox.launcher(harness::make_block(harness::compress_frame(stream)), "one", {"--no-verify"});
  const RunResult expected = sandbox.launch(one);
  ASSERT_EQ(expected.status, 2);
  ASSERT_NE((expected.out + expected.err).find("../dat"), std::string::npos) << expected.err;

  harness::TmpfsMount tmp(sandbox.scratch / "tmpfs", 0, "mode=0700");
  if (tmp.path.empty()) GTEST_SKIP() << "no tmpfs of the test's own here: " << strerror(tmp.error);
  HoldingOpens holding(tmp.path, 0);
  if (!holding.available()) GTEST_SKIP() << "no fanotify permission events here";
  RunOptions options;
  options.env["TMPDIR"] = tmp.path;
  options.env["MORVAX_TEST_COPY"] = sandbox.copy;
  harness::Process process(launcher, options);
  ASSERT_TRUE(holding.wait_until_holding()) << "the launch never opened a file";
  EXPECT_TRUE(harness::wait_until([&] { return each_waits_or_is_held(process.pid()); }))
      << "the launch's other threads never waited";
  holding.release();
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(std::regex_replace(result.out + result.err, std::regex(harness::regex_quote(tmp.path)), "{TMP}"),
            std::regex_replace(expected.out + expected.err, std::regex(harness::regex_quote(sandbox.tmp)), "{TMP}"));
  EXPECT_FALSE(harness::exists(sandbox.copy)) << "the main program ran";
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the tree was left";
}
