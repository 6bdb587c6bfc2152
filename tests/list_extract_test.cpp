// `morvax list` and `morvax extract` through the real command line, on
// launchers and bare blocks, whole and damaged.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/architecture.h"
#include "cli/build.h"
#include "cli/launcher_image.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/frames.h"
#include "payload_data/payload_segment.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/signal_harness.h"

namespace {

using harness::EntryStream;
using harness::morvax;
using harness::RunResult;

// `list --json` read back with Debian's nlohmann-json: strictly, as any
// consumer would read it.
nlohmann::json parse_json(const std::string& text) { return nlohmann::json::parse(text); }

// A launcher's listing begins with lines that tell how it was built; the
// entries follow as its bare block lists them. Returns the header lines
// and the entry lines.
std::pair<std::string, std::string> header_and_entries(const std::string& listing) {
  // Skips every line that begins with "launcher " by jumping past its newline, so at ends at the
  // first entry line. For example, "launcher main: run\nfile x ..." gives at 19 and a header of
  // that one line. A bare block's listing has no such line, so at stays 0 and the header is empty.
  size_t at = 0;
  while (listing.compare(at, 9, "launcher ") == 0) at = listing.find('\n', at) + 1;
  return {listing.substr(0, at), listing.substr(at)};
}

// A tree with what a payload can carry: an executable main, a nested file,
// an empty file, a link, and names with a newline, an escape sequence and a
// backslash in them.
struct Tree {
  // Declared before root so that it is made first: root's initializer reads it.
  harness::ScratchDirectory scratch;
  std::string root = scratch / "tree";
  Tree() {
    // The directories are made before any file is written into them.
    mkdir(root.c_str(), 0755);
    mkdir((root + "/lib").c_str(), 0755);
    // Eighteen bytes of content (10 for the first line, 8 for the second), the size the listing
    // shows for app.
    harness::write_file(root + "/app", "#!/bin/sh\necho hi\n", 0755);
    // 100000 bytes plus "end" is 100003, the size listed for lib/data.bin; it is large enough to
    // span much of the entry stream.
    harness::write_file(root + "/lib/data.bin", std::string(100000, 'x') + "end", 0644);
    harness::write_file(root + "/lib/empty", "", 0600);
    // One byte of content under a name that would break a line and drive a terminal if it were
    // printed raw.
    harness::write_file(root + "/odd\nname\x1b[2J\\", "?", 0644);
    // A relative target, resolved beside the link inside lib, so lib/current points at
    // lib/data.bin.
    EXPECT_EQ(symlink("data.bin", (root + "/lib/current").c_str()), 0);
    // Times that the listing shows, to the nanosecond; the others keep
    // theirs (of 2001-09-09 01:46:40 UTC).
    const struct timespec app_time[2] = {{1000000000, 0}, {1000000000, 500000001}};
    // utimensat takes the access time first and the modification time second, so only the second
    // pair, with its 500000001 nanoseconds, reaches the listing.
    EXPECT_EQ(utimensat(AT_FDCWD, (root + "/app").c_str(), app_time, 0), 0);
    // The second pair sets the modification time to -86400 seconds, one day before the epoch,
    // which the listing shows as 1969-12-31 00:00:00.000000000 and the JSON as mtime_seconds
    // -86400.
    const struct timespec old_time[2] = {{1000000000, 0}, {-86400, 0}};
    // The link is left out of this loop; the listing shows no time for a link.
    for (const char* name : {"/lib/data.bin", "/lib/empty", "/odd\nname\x1b[2J\\"}) {
      EXPECT_EQ(utimensat(AT_FDCWD, (root + name).c_str(), old_time, 0), 0);
    }
  }
  // Builds into the same path each time it is called and returns that path; the main program is
  // app.
  std::string launcher() {
    RunResult built = morvax({"onefile", root, "-o", scratch / "app", "--main", "app"});
    EXPECT_EQ(built.status, 0) << built.err;
    return scratch / "app";
  }
};

// Checks that the listing keeps the stream's order (lib/current comes before lib/data.bin),
// escapes names, and agrees between launcher and bare block and between text and JSON.
TEST(List, ALauncherAndItsBlockListAlikeInStreamOrderWithNamesThatCannotForgeLines) {
  Tree tree;
  const std::string launcher = tree.launcher();
  // The same tree as a bare block, so that its listing can be compared with the launcher's.
  RunResult packed = morvax({"pack", tree.root, "-o", tree.scratch / "app.payload", "--main", "app"});
  ASSERT_EQ(packed.status, 0) << packed.err;

  RunResult listed = morvax({"list", launcher});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // The header says how the launcher was built; only the entries are compared with the bare block.
  const auto [header, entries] = header_and_entries(listed.out);
  EXPECT_NE(header, "");
  std::vector<std::string> lines = harness::lines_of(entries);
  // Five entries plus the summary line.
  ASSERT_EQ(lines.size(), 6u) << listed.out;
  // Each file with its modification time (a link has none to keep).
  EXPECT_EQ(lines[0], "file x           18  2001-09-09 01:46:40.500000001  app");
  // A link shows "-" for its executable flag, its size and its time, and shows its target after
  // the arrow.
  EXPECT_EQ(lines[1], "link -            -                              -  lib/current -> data.bin");
  EXPECT_EQ(lines[2], "file -       100003  1969-12-31 00:00:00.000000000  lib/data.bin");
  EXPECT_EQ(lines[3], "file -            0  1969-12-31 00:00:00.000000000  lib/empty");
  // The newline becomes \x0a, the escape byte \x1b and the backslash a doubled backslash, so a
  // name can neither start a new line nor send a terminal sequence.
  EXPECT_EQ(lines[4], "file -            1  1969-12-31 00:00:00.000000000  odd\\x0aname\\x1b[2J\\\\");
  // Names, flags, sizes, the links' targets and the terminator.
  const uint64_t stream = (4 + 1 + 8 + 18) + (12 + 1 + 9) + (13 + 1 + 8 + 100003) + (10 + 1 + 8) + (14 + 1 + 8 + 1) + 1;
  // Only a prefix is compared: the frame's size depends on the compression, so the test does not
  // fix it.
  EXPECT_EQ(lines[5].rfind("5 entries, " + std::to_string(stream) + " bytes of entry stream in a frame of ", 0), 0u)
      << lines[5];
  // A launcher's listing ends with its architecture (a script's is the
  // build machine's); its bare block's listing is the same without it.
  const std::string suffix = std::string(", in a launcher for ") + build_machine_architecture().name + "\n";
  // Keeps the substr below from starting before the beginning of the string.
  ASSERT_GT(entries.size(), suffix.size());
  EXPECT_EQ(entries.substr(entries.size() - suffix.size()), suffix);
  // The bare block's listing equals the launcher's entry lines with only the architecture clause
  // removed.
  EXPECT_EQ(morvax({"list", tree.scratch / "app.payload"}).out,
            entries.substr(0, entries.size() - suffix.size()) + "\n");

  // The JSON listing of the launcher carries the same facts as the text listing, with names
  // unescaped.
  RunResult json = morvax({"list", "--json", launcher});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json listing = parse_json(json.out);
  ASSERT_EQ(listing.at("entries").size(), 5u);
  EXPECT_EQ(listing.at("entries").at(0).at("name").get<std::string>(), "app");
  EXPECT_TRUE(listing.at("entries").at(0).at("executable").get<bool>());
  // Numbers are read as double, as any JSON reader may read them; every value here is exact in a
  // double.
  EXPECT_EQ(listing.at("entries").at(0).at("size").get<double>(), 18);
  EXPECT_TRUE(listing.at("times").get<bool>());
  EXPECT_EQ(listing.at("entries").at(0).at("mtime").get<std::string>(), "2001-09-09 01:46:40.500000001");
  EXPECT_EQ(listing.at("entries").at(0).at("mtime_seconds").get<double>(), 1000000000);
  EXPECT_EQ(listing.at("entries").at(0).at("mtime_nanoseconds").get<double>(), 500000001);
  // Entry 2 is lib/data.bin, whose time is before the epoch.
  EXPECT_EQ(listing.at("entries").at(2).at("mtime_seconds").get<double>(), -86400);
  // The link's entry has no time key at all, rather than an empty one.
  EXPECT_FALSE(listing.at("entries").at(1).contains("mtime"));
  EXPECT_EQ(listing.at("entries").at(1).at("kind").get<std::string>(), "link");
  EXPECT_EQ(listing.at("entries").at(1).at("target").get<std::string>(), "data.bin");
  EXPECT_FALSE(listing.at("entries").at(2).at("executable").get<bool>());
  // The JSON holds the name's own bytes; only the text listing escapes them.
  EXPECT_EQ(listing.at("entries").at(4).at("name").get<std::string>(), "odd\nname\x1b[2J\\");
  EXPECT_EQ(listing.at("count").get<double>(), 5);
  EXPECT_EQ(listing.at("stream_size").get<double>(), static_cast<double>(stream));
  EXPECT_TRUE(listing.at("complete").get<bool>());
  EXPECT_TRUE(listing.at("in_launcher").get<bool>());
  EXPECT_EQ(listing.at("architecture").get<std::string>(), build_machine_architecture().name);
  // The frame is the block less its header and trailer.
  struct stat block;
  ASSERT_EQ(stat((tree.scratch / "app.payload").c_str(), &block), 0);
  // The block as packed is the frame with eleven bytes of header and trailer around it.
  EXPECT_EQ(listing.at("frame_size").get<double>(), static_cast<double>(block.st_size - 11));
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << "JSON output is ASCII";
}

// The summary line names the block's one frame, or its frames and their
// size in all, in the command's listing and in the launcher's own.
TEST(List, TheSummaryLineTellsOneFrameFromSeveral) {
  // The same tree is packed as one frame and as three, and both the command's listing and the
  // launcher's own listing are checked against the block's frame index.
  harness::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  mkdir(tree.c_str(), 0755);
  harness::write_file(tree + "/app", "#!/bin/sh\n", 0755);
  // Three 30000-byte files of noise from different seeds give enough data to split into three
  // frames.
  for (int i = 0; i < 3; i++) harness::write_file(tree + "/data" + std::to_string(i), harness::noise(30000, i));
  // Taken by value: each element is a string made from a literal.
  for (const std::string frames : {"1", "3"}) {
    SCOPED_TRACE(frames);
    const std::string payload = scratch / ("app-" + frames + ".payload");
    RunResult packed = morvax({"pack", tree, "-o", payload, "--main", "app", "--frames", frames});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string block = harness::read_file(payload);
    // The expected summary is computed from the block itself, not hard-coded.
    FrameIndex index;
    // A block has a frame index only when it holds several frames; a single frame yields another
    // result, and several stays false.
    const bool several = find_frame_index(reinterpret_cast<const unsigned char*>(block.data()), block.size(), &index) ==
                         frame_index_found;
    ASSERT_EQ(several, frames == "3");
    // With several frames the total runs from the end of the header to frames_end; with one frame
    // it is the block less its header and trailer.
    const std::string said =
        several
            ? "in " + std::to_string(index.frame_count) + " frames of " +
                  std::to_string(index.frames_end - payload_header_size) + " bytes in all ("
            : "in a frame of " + std::to_string(block.size() - payload_header_size - payload_trailer_size) + " bytes (";
    RunResult listed = morvax({"list", payload});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" bytes of entry stream " + said), std::string::npos) << said << "\n" << listed.out;

    // A launcher built from the very block that was listed, so that both listings can be compared
    // with the same expected phrase.
    const std::string launcher = harness::build_launcher(block, scratch.path(), "app-" + frames);
    harness::RunOptions options;
    // This variable makes the launcher list itself instead of running its program; TMPDIR keeps
    // anything it writes inside the scratch directory.
    options.env["MORVAX_LAUNCHER"] = "list";
    options.env["TMPDIR"] = scratch / "tmp";
    RunResult own = harness::run(launcher, options);
    ASSERT_EQ(own.status, 0) << own.err;
    ASSERT_FALSE(own.out.empty());
    // The summary is the last line of the launcher's own listing.
    const std::string last = harness::lines_of(own.out).back();
    EXPECT_NE(last.find(" bytes of entry stream " + said), std::string::npos) << said << "\n" << last;
  }
}

// Names and targets that are not valid UTF-8 are replaced in name or target, and their exact bytes
// are kept in a hex field beside them.
TEST(List, NamesThatAreNotUtf8KeepTheirBytesInJson) {
  harness::ScratchDirectory scratch;
  harness::write_file(
      scratch / "odd.payload",
      harness::block_of(EntryStream().file("caf\xc3\xa9", "", 1).file("bad\xff", "").link("l", "\xe2\x82")));
  RunResult json = morvax({"list", "--json", scratch / "odd.payload"});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json listing = parse_json(json.out);
  EXPECT_EQ(listing.at("entries").at(0).at("name").get<std::string>(), "caf\xc3\xa9");
  // A name that is valid UTF-8 gets no hex field.
  EXPECT_FALSE(listing.at("entries").at(0).contains("name_hex"));
  // The invalid byte becomes U+FFFD, written as its three UTF-8 bytes.
  EXPECT_EQ(listing.at("entries").at(1).at("name").get<std::string>(), "bad\xef\xbf\xbd");
  // The hex field holds all four of the name's bytes, including the invalid one.
  EXPECT_EQ(listing.at("entries").at(1).at("name_hex").get<std::string>(), "626164ff");
  EXPECT_EQ(listing.at("entries").at(2).at("target_hex").get<std::string>(), "e282");
  // A sequence cut short is one U+FFFD.
  EXPECT_EQ(listing.at("entries").at(2).at("target").get<std::string>(), "\xef\xbf\xbd");
  // The link's name "l" is valid, so only the target carries a hex field.
  EXPECT_FALSE(listing.at("entries").at(2).contains("name_hex"));
  // The document itself is ASCII: what is not, escaped.
  for (unsigned char c : json.out) ASSERT_LT(c, 0x80) << json.out;
  EXPECT_NE(json.out.find("\"caf\\u00e9\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"bad\\ufffd\""), std::string::npos) << json.out;
}

// Damaged blocks are listed as far as they can be read, then named as
// damaged in one line, with exit status 1.
TEST(List, ADamagedBlockIsListedAsFarAsItReadsAndFails) {
  // Each case gives a block that fails partway through, and checks the entries read before the
  // failure, the summary, the single error line and the JSON's error fields.
  harness::ScratchDirectory scratch;
  // a is 5 bytes and executable; b is 300000 bytes, far more than the first 1000 bytes of the
  // stream can hold.
  const std::string whole = EntryStream().file("a", "alpha", 1).file("b", std::string(300000, 'b')).terminated();
  // The frame of a stream cut inside b's content: the block is well formed,
  // the stream is not.
  const std::string cut = harness::make_block(harness::compress_frame(whole.substr(0, 1000)));
  // listed is the number of entries read whole before the failure; entry is the failing entry's
  // number, counted from one, or 0 when the block's header is not found.
  struct Case {
    const char* label;
    std::string block;
    bool in_launcher;
    size_t listed;
    const char* message;
    uint64_t entry;
  } cases[] = {
      {"stream cut short", cut, false, 1, "Error, couldn't decode attached data.", 2},
      {"unsafe name", harness::block_of(EntryStream().file("a", "alpha", 1).file("../up", "x")), false, 1,
       "Error, entry name '../up' is not a path inside the target directory.", 2},
      {"stream cut short, in a launcher", cut, true, 1, "Error, couldn't decode attached data.", 2},
      // The unpacking would make 'a' a file, then fail to enter it, or
      // refuse to pass through the link.
      {"a file below a file", harness::block_of(EntryStream().file("a", "alpha", 1).file("a/b", "x")), false, 1,
       "Error, failed to open './a/b' for writing.: Not a directory", 2},
      {"a file below a link", harness::block_of(EntryStream().file("a", "alpha", 1).link("l", "/tmp").file("l/b", "x")),
       false, 2, "Error, entry 'l/b' passes through a symbolic link.", 3},
      // Only a launcher built without the check carries such a block.
      {"no header, in a launcher", "VOX" + cut.substr(3), true, 0, "Error, couldn't find attached data header.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A launcher built with --no-verify holds a damaged block that a normal build would refuse; a
    // bare block is simply written to a file.
    const std::string path = c.in_launcher
                                 ? harness::build_launcher(c.block, scratch.path(), "damaged", {"--no-verify"})
                                 : scratch / "damaged.payload";
    if (!c.in_launcher) harness::write_file(path, c.block);
    RunResult listed = morvax({"list", path});
    // Damage gives status 1, unlike usage errors, which give 2.
    EXPECT_EQ(listed.status, 1);
    std::vector<std::string> lines = harness::lines_of(header_and_entries(listed.out).second);
    // The entries read whole, then the summary line.
    ASSERT_EQ(lines.size(), c.listed + 1) << listed.out;
    if (c.listed > 0) {
      // Entry a, executable with 5 bytes; this listing line has no time column.
      EXPECT_EQ(lines[0], "file x            5  a");
    }
    // The summary must end with this 23-character phrase: find returns the first match, and that
    // match must start 23 characters before the end.
    EXPECT_EQ(lines.back().find(" before the block fails"), lines.back().size() - 23) << lines.back();
    // Exactly one line on standard error, even though entries were listed on standard output.
    EXPECT_EQ(harness::lines_of(listed.err).size(), 1u) << listed.err;
    EXPECT_EQ(listed.err.rfind("morvax: error: '" + path + "' is damaged: " + c.message, 0), 0u) << listed.err;

    RunResult json = morvax({"list", "--json", path});
    EXPECT_EQ(json.status, 1);
    nlohmann::json listing = parse_json(json.out);
    EXPECT_FALSE(listing.at("complete").get<bool>());
    EXPECT_EQ(listing.at("error").get<std::string>(), c.message);
    // The JSON names the failing entry by number, as the Case gives it.
    EXPECT_EQ(listing.at("error_entry").get<double>(), static_cast<double>(c.entry));
    EXPECT_EQ(listing.at("entries").size(), c.listed);
  }
}

// The XXH3 digest of a launcher file's bytes in front of its payload
// segment, as 16 hexadecimal digits.
std::string image_digest_of(const std::string& bytes) {
  // Only the launcher's bytes in front of its payload segment are digested, so the value is
  // computed from the file as written.
  const uint64_t offset = harness::payload_segment_offset(bytes);
  // Sixteen hexadecimal digits plus the terminating NUL.
  char digest[17];
  format_digest(payload_digest(reinterpret_cast<const unsigned char*>(bytes.data()), offset, false), digest);
  return digest;
}

// How a launcher was built, at the head of the plain listing and in the JSON's
// launcher object: its template, its mode, the block's digest and what it
// records of the stream.
// A cached launcher names where a launch here keeps its tree, and whether
// one is there; a per-launch one has no such directory.
TEST(List, ACachedLauncherNamesItsKeptDirectoryAndWhetherItIsThere) {
  // Launchers listed before and after a launch, so that kept_dir_present can be seen to change.
  harness::Sandbox sandbox;
  const std::string block = harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1));
  // {CACHE_DIR} resolves under XDG_CACHE_HOME, which the listings and the launch below set, so the
  // kept directory is expected at kept.
  const std::string cached =
      harness::build_launcher(block, sandbox.scratch.path(), "cached", {"--target-dir", "{CACHE_DIR}/kept-app"});
  const std::string per_launch = harness::build_launcher(block, sandbox.scratch.path(), "per-launch");
  const std::string kept = sandbox.scratch / "cache/kept-app";
  // Runs morvax list with the same XDG_CACHE_HOME as the launch, so that both look up the same
  // directory.
  auto list = [&](const std::string& launcher, bool json) {
    harness::RunOptions options;
    options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
    options.arguments =
        json ? std::vector<std::string>{"list", "--json", launcher} : std::vector<std::string>{"list", launcher};
    RunResult listed = harness::run(harness::morvax_executable(), options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  };
  // The order matters: the first pass runs before any launch has made the directory, the second
  // after one has.
  for (bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "after a launch" : "before any launch");
    if (launched) {
      harness::RunOptions options;
      options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
      // A launch of the cached launcher unpacks its tree into kept.
      ASSERT_EQ(sandbox.launch(cached, options).status, 0);
    }
    const std::string header = header_and_entries(list(cached, false)).first;
    EXPECT_NE(header.find("launcher kept_dir: " + kept + (launched ? " (there)\n" : " (not there)\n")),
              std::string::npos)
        << header;
    const nlohmann::json launcher = parse_json(list(cached, true)).at("launcher");
    EXPECT_EQ(launcher.at("kept_dir"), kept);
    EXPECT_EQ(launcher.at("kept_dir_present"), launched);
  }
  // A per-launch launcher has no kept directory, so the key is missing rather than empty.
  EXPECT_FALSE(parse_json(list(per_launch, true)).at("launcher").contains("kept_dir"));
}

// Each build option is checked in the JSON launcher object and in the text header, first with
// default launch settings and then with settings given on the command line.
TEST(List, ALauncherTellsHowItWasBuilt) {
  harness::ScratchDirectory scratch;
  const std::string payload = scratch / "app.payload";
  harness::write_file(payload, harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1).file("lib/x", "xx")));
  char digest[17];
  const std::string block = harness::read_file(payload);
  // The digest of the whole bare block; the launcher must record the same one, and --cached names
  // its directory after it.
  format_digest(payload_digest(reinterpret_cast<const unsigned char*>(block.data()), block.size(), false), digest);
  struct Case {
    std::vector<std::string> options;
    std::string target_dir;
    bool cached;
  } cases[] = {
      {{}, "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}", false},
      {{"--target-dir", "{HOME}/apps/{RANDOM}"}, "{HOME}/apps/{RANDOM}", false},
      {{"--target-dir", "{CACHE_DIR}/mine"}, "{CACHE_DIR}/mine", true},
      {{"--cached"}, std::string("{CACHE_DIR}/morvax/app-") + digest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_dir);
    // Every case builds to the same output path; each listing reads the launcher just built.
    std::vector<std::string> build = {"build", payload, "-o", scratch / "app"};
    build.insert(build.end(), c.options.begin(), c.options.end());
    RunResult built = morvax(build);
    ASSERT_EQ(built.status, 0) << built.err;

    RunResult json = morvax({"list", "--json", scratch / "app"});
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json listing = parse_json(json.out);
    const nlohmann::json& launcher = listing.at("launcher");
    EXPECT_EQ(launcher.at("layout"), 2);
    EXPECT_EQ(launcher.at("target_dir"), c.target_dir);
    EXPECT_EQ(launcher.at("cached"), c.cached);
    EXPECT_EQ(launcher.at("digest"), digest);
    EXPECT_EQ(launcher.at("allow_shared_temp"), false);
    // What the build's check counted, as the listing counts it.
    EXPECT_EQ(launcher.at("entry_count"), listing.at("count"));
    EXPECT_EQ(launcher.at("stream_length"), listing.at("stream_size"));
    // What the tree takes, as the launch's check of free space counts it:
    // "run", "lib/x", the directory "lib" and the target directory, a 4 KiB
    // block and an inode each.
    EXPECT_EQ(launcher.at("room_blocks"), 4);
    EXPECT_EQ(launcher.at("room_inodes"), 4);
    // The digest of the launcher's own bytes, as its file holds them.
    EXPECT_EQ(launcher.at("image_digest"), image_digest_of(harness::read_file(scratch / "app")));

    RunResult text = morvax({"list", scratch / "app"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string header = header_and_entries(text.out).first;
    EXPECT_NE(header.find("launcher target_dir: " + c.target_dir + "\n"), std::string::npos) << header;
    EXPECT_NE(header.find(std::string("launcher cached: ") + (c.cached ? "yes" : "no") + "\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find(std::string("launcher digest: ") + digest + "\n"), std::string::npos) << header;
    // What a recipient looks for first: the machine and the program.
    EXPECT_NE(header.find("launcher architecture: " + std::string(build_machine_architecture().name) +
                          "\nlauncher main: run\n"),
              std::string::npos)
        << header;
    EXPECT_EQ(listing.at("main"), "run");
    // No launch settings given: the defaults, said as such.
    EXPECT_EQ(launcher.at("env"), nlohmann::json::array());
    EXPECT_EQ(launcher.at("arg"), nlohmann::json::array());
    EXPECT_EQ(launcher.at("argv0"), "launcher");
    EXPECT_EQ(launcher.at("signals"), "relay");
    EXPECT_EQ(launcher.at("grace"), 5);
    EXPECT_EQ(launcher.at("env_prepend"), nlohmann::json::array());
    EXPECT_EQ(launcher.at("env_append"), nlohmann::json::array());
    EXPECT_NE(header.find("launcher env: none\nlauncher env_prepend: none\nlauncher env_append: none\nlauncher "
                          "arg: none\nlauncher argv0: launcher\n"),
              std::string::npos)
        << header;
  }
  // The launch settings as given, in order, the placeholders unexpanded.
  RunResult built = morvax({"build",
                            payload,
                            "-o",
                            scratch / "service",
                            "--env",
                            "A=1",
                            "--env",
                            "HOME_OF={DIR}/x",
                            "--env-append",
                            "PATH={DIR}/bin",
                            "--env-prepend",
                            "LD_LIBRARY_PATH={DIR}/lib",
                            "--env-append",
                            "PATH=/opt/x",
                            "--arg",
                            "-v",
                            "--arg",
                            "two words",
                            "--argv0",
                            "program",
                            "--signals",
                            "transparent",
                            "--grace",
                            "9"});
  // The same launcher is checked through both the JSON and the text listing.
  ASSERT_EQ(built.status, 0) << built.err;
  RunResult json = morvax({"list", "--json", scratch / "service"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json launcher = parse_json(json.out).at("launcher");
  EXPECT_EQ(launcher.at("env"), nlohmann::json({"A=1", "HOME_OF={DIR}/x"}));
  EXPECT_EQ(launcher.at("env_prepend"), nlohmann::json({"LD_LIBRARY_PATH={DIR}/lib"}));
  EXPECT_EQ(launcher.at("env_append"), nlohmann::json({"PATH={DIR}/bin", "PATH=/opt/x"}));
  EXPECT_EQ(launcher.at("arg"), nlohmann::json({"-v", "two words"}));
  EXPECT_EQ(launcher.at("argv0"), "program");
  EXPECT_EQ(launcher.at("signals"), "transparent");
  EXPECT_EQ(launcher.at("grace"), 9);
  // In the text header each value of a repeated setting gets its own line, in the same order as in
  // the JSON.
  EXPECT_NE(header_and_entries(morvax({"list", scratch / "service"}).out)
                .first.find("launcher env: A=1\nlauncher env: HOME_OF={DIR}/x\nlauncher env_prepend: "
                            "LD_LIBRARY_PATH={DIR}/lib\nlauncher env_append: PATH={DIR}/bin\nlauncher env_append: "
                            "PATH=/opt/x\nlauncher arg: -v\nlauncher arg: two "
                            "words\nlauncher argv0: program\nlauncher signals: transparent\nlauncher grace: 9\n"),
            std::string::npos);
  // Transparent signals without a grace period: the program is never
  // killed, and the listing says so; with one, it is the one given.
  struct GraceCase {
    // Build options, then the grace as the JSON shows it and as the text header shows it.
    std::vector<std::string> options;
    nlohmann::json json;
    std::string text;
  };
  // A grace of null means none; an explicit 0 stays 0; the order of --grace and --signals does not
  // matter; relay without --grace shows the default 5.
  const GraceCase grace_cases[] = {
      {{"--signals", "transparent"}, nullptr, "none (never killed)"},
      {{"--signals", "transparent", "--grace", "0"}, 0, "0"},
      {{"--grace", "2", "--signals", "transparent"}, 2, "2"},
      {{"--signals", "relay"}, 5, "5"},
  };
  for (const GraceCase& c : grace_cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> build = {"build", payload, "-o", scratch / "graced"};
    build.insert(build.end(), c.options.begin(), c.options.end());
    // Each case builds over the same path before listing it.
    ASSERT_EQ(morvax(build).status, 0);
    RunResult listed = morvax({"list", "--json", scratch / "graced"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(parse_json(listed.out).at("launcher").at("grace"), c.json);
    const std::string header = header_and_entries(morvax({"list", scratch / "graced"}).out).first;
    EXPECT_NE(header.find("launcher grace: " + c.text + "\n"), std::string::npos) << header;
  }
  // A bare block has no launcher to tell of.
  RunResult bare = morvax({"list", "--json", payload});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_FALSE(parse_json(bare.out).contains("launcher"));
  EXPECT_EQ(header_and_entries(morvax({"list", payload}).out).first, "");
}

// Settings that `morvax build` never writes but a launcher may carry (a
// hand-made one, or one of a later morvax): the listing shows what a launch
// of it does with them, not the bytes.
TEST(List, LaunchSettingsAreShownAsTheLauncherUsesThem) {
  // Writes launchers directly with write_launcher_image, using hand-made settings, and checks that
  // the listing shows the values a launch would use.
  harness::ScratchDirectory scratch;
  const std::string block = scratch / "app.payload";
  harness::write_file(block, harness::block_of(EntryStream().file("app", "#!/bin/sh\n", 1)));
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string argv0;
    std::string signals;
    nlohmann::json grace;
  } cases[] = {
      {{{"grace", "100000"}}, "launcher", "relay", 86400},
      {{{"grace", "99999999999999999999999"}}, "launcher", "relay", 86400},
      {{{"grace", "-5"}}, "launcher", "relay", 0},
      {{{"grace", "12s"}}, "launcher", "relay", 12},
      {{{"argv0", "itself"}, {"signals", "all"}}, "launcher", "relay", 5},
      {{{"signals", "transparent"}, {"argv0", "program"}, {"argv0", "x"}}, "launcher", "transparent", nullptr},
      {{{"signals", "transparent"}, {"grace", "86401"}}, "launcher", "transparent", 86400},
  };
  // The block is opened once and used for every case: both the digest and each launcher image read
  // from it.
  const int block_file = open(block.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(block_file, 0);
  // The file's size, found by seeking to its end.
  const uint64_t block_size = static_cast<uint64_t>(lseek(block_file, 0, SEEK_END));
  bool read_whole = false;
  // read_whole reports whether the whole range was read; without that, the digest would not
  // describe the block.
  const uint64_t block_digest = payload_digest_of_file(block_file, 0, block_size, &read_whole);
  ASSERT_TRUE(read_whole);
  for (const Case& c : cases) {
    LauncherDescription description;
    // The description carries the block's real digest, so each launcher passes the digest check
    // that ABlockThatDiffersFromItsDigestIsNotRead relies on.
    description.digest = block_digest;
    for (const auto& [key, value] : c.settings) {
      // Settings are stored as alternating keys and values, each followed by a NUL byte.
      description.settings.append(key).push_back('\0');
      description.settings.append(value).push_back('\0');
    }
    SCOPED_TRACE(description.settings);
    const std::string launcher = scratch / "app";
    // O_EXCL below refuses an existing file, so the previous case's launcher is removed first.
    unlink(launcher.c_str());
    int output = open(launcher.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(output, 0);
    EXPECT_EQ(
        write_launcher_image((std::filesystem::path(MORVAX_EXECUTABLE).parent_path() / "morvax-launcher").string(),
                             block_file, block_size, output, description),
        "");
    close(output);
    RunResult json = morvax({"list", "--json", launcher});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json listed = parse_json(json.out).at("launcher");
    EXPECT_EQ(listed.at("argv0"), c.argv0);
    EXPECT_EQ(listed.at("signals"), c.signals);
    EXPECT_EQ(listed.at("grace"), c.grace);
    const std::string header = header_and_entries(morvax({"list", launcher}).out).first;
    EXPECT_NE(header.find("launcher argv0: " + c.argv0 + "\nlauncher signals: " + c.signals + "\nlauncher grace: " +
                          (c.grace.is_null() ? std::string("none (never killed)") : c.grace.dump()) + "\n"),
              std::string::npos)
        << header;
  }
  // Closed only after every case, since each one reads the block from this descriptor.
  close(block_file);
}

// The same launcher as a morvax before the image's digest wrote it: a
// header of 96 bytes, word 11 zero, nothing of the tree's room; the
// segment's program header and section made to cover the shorter head.
std::string with_shorter_header(const std::string& bytes) {
  // Rewrites a launcher's payload segment with the short header and moves the texts and the block
  // up to follow it.
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  uint64_t program_at = 0;
  Elf64_Phdr segment{};
  // No break: if there are several PT_LOAD headers, the last one is used.
  for (int i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program;
    memcpy(&program, bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
    if (program.p_type == PT_LOAD) {
      program_at = header.e_phoff + i * sizeof program;
      segment = program;
    }
  }
  // The segment's head, found through its file offset.
  const unsigned char* head = reinterpret_cast<const unsigned char*>(bytes.data()) + segment.p_offset;
  uint64_t words[segment_word_count];
  memcpy(words, head, sizeof words);
  // A nonzero template or main name takes its length plus one byte; the settings take their length
  // as stored. For example, a template of 16 bytes, main "run" and no settings give 17 + 4 = 21.
  const uint64_t texts = (words[segment_template_length] == 0 ? 0 : words[segment_template_length] + 1) +
                         (words[segment_main_name_length] == 0 ? 0 : words[segment_main_name_length] + 1) +
                         words[segment_settings_length];
  const uint64_t block_length = words[segment_block_length];
  // Keeps only the first payload_segment_short_header_size bytes of the full header.
  std::string shorter(reinterpret_cast<const char*>(head), payload_segment_short_header_size);
  // The texts follow the full header in the source and follow the short header in the copy.
  shorter.append(reinterpret_cast<const char*>(head) + payload_segment_header_size, texts);
  uint64_t length = payload_segment_short_header_size;
  // The header-length word now gives the short size, so a reader finds the texts right after it.
  memcpy(shorter.data() + 8 * segment_header_length, &length, 8);
  memset(shorter.data() + 8 * segment_image_digest, 0, 8);
  // Computed after the length and image-digest words are changed, so the head digest matches the
  // bytes as they are now.
  uint64_t digest = payload_segment_head_digest(reinterpret_cast<const unsigned char*>(shorter.data()), shorter.size());
  memcpy(shorter.data() + 8 * segment_head_digest, &digest, 8);
  // Padded up to a multiple of 16 before the block: a 100-byte head becomes 112.
  shorter.resize((shorter.size() + 15) / 16 * 16, '\0');
  // The block is taken from the file's end, where the launcher keeps it.
  shorter.append(bytes, bytes.size() - block_length, block_length);
  // Everything before the segment is copied unchanged; the new segment replaces everything from
  // its offset on.
  std::string result = bytes.substr(0, segment.p_offset) + shorter;
  // The program header must cover the shorter segment, or the file and memory sizes would describe
  // the old one.
  segment.p_filesz = segment.p_memsz = shorter.size();
  memcpy(result.data() + program_at, &segment, sizeof segment);
  for (int i = 0; i < header.e_shnum; i++) {
    Elf64_Shdr section;
    memcpy(&section, result.data() + header.e_shoff + i * sizeof section, sizeof section);
    // The payload segment's section is the one loaded at payload_segment_address.
    if (section.sh_addr != payload_segment_address) continue;
    section.sh_size = shorter.size();
    memcpy(result.data() + header.e_shoff + i * sizeof section, &section, sizeof section);
  }
  return result;
}

// Launchers made before the image's digest are still listed, with what
// they store and nothing of what they do not.
TEST(List, ALauncherWithTheShorterHeaderIsListed) {
  // A launcher rewritten with the short header still lists its target directory, counts and block
  // digest, and has no room or image digest fields; a flipped byte in its head makes the listing
  // fail.
  harness::ScratchDirectory scratch;
  const std::string payload = scratch / "app.payload";
  harness::write_file(payload, harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1).file("lib/x", "xx")));
  // A cached target directory, so the template is nonempty and the flipped byte below lands in it.
  ASSERT_EQ(morvax({"build", payload, "-o", scratch / "app", "--target-dir", "{CACHE_DIR}/mine"}).status, 0);
  const std::string older = scratch / "older";
  harness::write_file(older, with_shorter_header(harness::read_file(scratch / "app")), 0755);
  RunResult json = morvax({"list", "--json", older});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json listing = parse_json(json.out);
  const nlohmann::json& launcher = listing.at("launcher");
  EXPECT_EQ(launcher.at("layout"), 2);
  EXPECT_EQ(launcher.at("target_dir"), "{CACHE_DIR}/mine");
  EXPECT_EQ(launcher.at("entry_count"), 2);
  EXPECT_FALSE(launcher.contains("room_blocks"));
  EXPECT_FALSE(launcher.contains("room_inodes"));
  EXPECT_FALSE(launcher.contains("image_digest"));
  EXPECT_EQ(listing.at("count"), 2);
  // The block digest is unchanged by the rewrite, so it matches the original launcher's.
  EXPECT_EQ(launcher.at("digest"),
            parse_json(morvax({"list", "--json", scratch / "app"}).out).at("launcher").at("digest"));
  // A byte of its template flipped, its head no longer matches its digest.
  std::string damaged = harness::read_file(older);
  // The first byte after the short header, which is the first byte of the texts.
  damaged[harness::payload_segment_offset(damaged) + payload_segment_short_header_size] ^= 0x01;
  harness::write_file(older, damaged, 0755);
  RunResult refused = morvax({"list", older});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("its payload segment is damaged"), std::string::npos) << refused.err;
}

// A launcher whose block no longer matches the digest it stores is damaged:
// neither listed nor extracted, with the launcher's message.
TEST(List, ABlockThatDiffersFromItsDigestIsNotRead) {
  harness::ScratchDirectory scratch;
  const std::string launcher =
      harness::build_launcher(harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1)), scratch.path());
  // The frame's last byte: the block ends the file, its trailer after it.
  std::string bytes = harness::read_file(launcher);
  // Eight bytes from the end is the trailer; the byte just before it is the frame's last. Flipping
  // one bit there makes the block differ from its stored digest.
  bytes[bytes.size() - 9] ^= 0x40;
  harness::write_file(launcher, bytes, 0755);

  RunResult listed = morvax({"list", launcher});
  EXPECT_EQ(listed.status, 1);
  // The whole error is a single exact line.
  EXPECT_EQ(listed.err, "morvax: error: '" + launcher + "' is damaged: Error, the attached data is damaged.\n");
  EXPECT_EQ(harness::lines_of(header_and_entries(listed.out).second),
            std::vector<std::string>{"0 entries read whole, 0 bytes of entry stream, before the block fails"});
  RunResult json = morvax({"list", "--json", launcher});
  EXPECT_EQ(json.status, 1);
  nlohmann::json listing = parse_json(json.out);
  EXPECT_EQ(listing.at("error"), "Error, the attached data is damaged.");
  EXPECT_EQ(listing.at("entries").size(), 0u);

  // extract refuses the same launcher and makes no directory.
  RunResult extracted = morvax({"extract", launcher, scratch / "out"});
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(extracted.err, "morvax: error: couldn't extract '" + launcher +
                               "': Error, the attached data is damaged.; '" + (scratch / "out") + "' is not made\n");
  EXPECT_FALSE(harness::exists(scratch / "out"));
}

// A text file, a /proc file, the launcher template with no block, and a missing path are each
// refused with one error line and nothing on standard output.
TEST(List, AFileThatIsNeitherABlockNorALauncherIsRefused) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "text", "hello\n");
  // The template itself: a launcher image with no payload attached.
  const std::string image = harness::morvax_executable() + "-launcher";
  for (const std::string& path : {scratch / "text", std::string("/proc/self/status"), image, scratch / "missing"}) {
    SCOPED_TRACE(path);
    RunResult listed = morvax({"list", path});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err.rfind("morvax: error: ", 0), 0u) << listed.err;
    EXPECT_EQ(harness::lines_of(listed.err).size(), 1u) << listed.err;
  }
}

// Extracting a launcher recreates the packed tree with the file modes that the launcher gives
// them.
TEST(Extract, ALauncherGivesBackThePackedTreeWithTheLaunchersModes) {
  Tree tree;
  const std::string launcher = tree.launcher();
  const std::string out = tree.scratch / "out";
  RunResult extracted = morvax({"extract", launcher, out});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // A successful extract prints nothing on either stream.
  EXPECT_EQ(extracted.out + extracted.err, "");
  EXPECT_EQ(harness::read_file(out + "/lib/data.bin"), harness::read_file(tree.root + "/lib/data.bin"));
  EXPECT_EQ(harness::read_file(out + "/odd\nname\x1b[2J\\"), "?");
  // 0755 and 0644 are packed as executable or not; the launcher makes them
  // 0666 less the umask, plus execute, and its directories 0700.
  ::mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(mask, 022);
  // With umask 022, 0666 gives 0644 for plain files; the listing is in tree order, with the link
  // shown by its target.
  EXPECT_EQ(harness::tree_listing(out),
            "0700 dir .\n"
            "0745 file 18 app\n"
            "0700 dir lib\n"
            "link lib/current -> data.bin\n"
            "0644 file 100003 lib/data.bin\n"
            "0644 file 0 lib/empty\n"
            "0644 file 1 odd\nname\x1b[2J\\\n");
}

// Names that climb out of the directory, absolute names, and files reached through a link are
// refused, leaving nothing behind and writing nothing outside.
TEST(Extract, RefusesUnsafeBlocksWithoutWritingOutsideTheDirectory) {
  harness::ScratchDirectory scratch;
  // An empty directory beside out, checked afterwards to prove that nothing reached it.
  mkdir((scratch / "outside").c_str(), 0755);
  struct Case {
    const char* label;
    EntryStream stream;
    const char* message;
  } cases[] = {
      {"a name that climbs out", EntryStream().file("a", "x", 1).file("../outside/escaped", "x"),
       "Error, entry name '../outside/escaped' is not a path inside the target directory."},
      {"an absolute name", EntryStream().file("a", "x", 1).file("/tmp/escaped", "x"),
       "Error, entry name '/tmp/escaped' is not a path inside the target directory."},
      {"a file through a link", EntryStream().file("a", "x", 1).link("door", "../outside").file("door/escaped", "x"),
       "Error, entry 'door/escaped' passes through a symbolic link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string block = scratch / "unsafe.payload";
    harness::write_file(block, harness::block_of(c.stream));
    const std::string out = scratch / "out";
    RunResult extracted = morvax({"extract", block, out});
    // Each case fails with a single error line and leaves neither out nor anything under outside.
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(extracted.err.rfind(std::string("morvax: error: couldn't extract '") + block + "': " + c.message, 0), 0u)
        << extracted.err;
    EXPECT_NE(extracted.err.find("nothing of '" + out + "' is left"), std::string::npos) << extracted.err;
    EXPECT_EQ(harness::lines_of(extracted.err).size(), 1u);
    EXPECT_FALSE(harness::exists(out));
    EXPECT_EQ(harness::tree_listing(scratch / "outside"), "0755 dir .\n");
  }
  // A link that stands where a later file goes is replaced, not written through.
  const std::string block = scratch / "replace.payload";
  // A link named f followed by a file named f: the file replaces the link instead of following it
  // into outside.
  harness::write_file(
      block, harness::block_of(EntryStream().file("a", "x", 1).link("f", "../outside/target").file("f", "mine")));
  ASSERT_EQ(morvax({"extract", block, scratch / "out"}).status, 0);
  EXPECT_EQ(harness::read_file(scratch / "out/f"), "mine");
  EXPECT_FALSE(harness::exists(scratch / "outside/target"));
}

// extract makes its directory itself: an existing one, a missing parent, a parent that is a file,
// or a name ending in .. is refused.
TEST(Extract, NeedsANewDirectoryInAnExistingOne) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(EntryStream().file("a", "x", 1)));
  mkdir((scratch / "there").c_str(), 0755);
  struct Case {
    std::string directory;
    const char* says;
  } cases[] = {
      {scratch / "there", "exists"},
      {scratch / "missing/out", "its parent"},
      {scratch / "app.payload/out", "its parent"},
      {scratch / "there/..", "cannot be made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    RunResult extracted = morvax({"extract", scratch / "app.payload", c.directory});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_NE(extracted.err.find(c.says), std::string::npos) << extracted.err;
  }
  // The refused cases left the existing directory as it was.
  EXPECT_EQ(harness::tree_listing(scratch / "there"), "0755 dir .\n");
  // A relative directory with a trailing slash is a new directory all the same.
  RunResult relative = harness::shell("cd '" + scratch.path() + "' && '" + harness::morvax_executable() +
                                      "' extract app.payload fresh/");
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(harness::read_file(scratch / "fresh/a"), "x");
}

// A signal stops the unpacking and takes the directory away again; the
// command ends by that signal.
TEST(Extract, ASignalStopsItAndRemovesTheDirectory) {
  // A slow, large tree keeps extraction running long enough for a signal to arrive.
  harness::ScratchDirectory scratch;
  RunResult packed = harness::pack_slow_tree(scratch / "tree", "#!/bin/sh\n", "pack", scratch / "big.payload");
  ASSERT_EQ(packed.status, 0) << packed.err;

  const std::string out = scratch / "out";
  harness::RunOptions options;
  options.arguments = {"extract", scratch / "big.payload", out};
  harness::Process process(harness::morvax_executable(), options);
  // Sends the signal while the extraction is writing out the tree.
  ASSERT_TRUE(harness::interrupt_while_writing_zeros(process, out));
  RunResult result = process.wait();
  // The command ends with the status of death by SIGTERM, 128 + 15 = 143.
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_EQ(result.err, "morvax: error: extracting '" + (scratch / "big.payload") +
                            "' was interrupted by signal 15; nothing of '" + out + "' is left\n");
  EXPECT_FALSE(harness::exists(out));
}

// The command's manners: help for every command, one-line usage errors
// with status 2, the version.
TEST(Command, HelpVersionAndUsageErrors) {
  // Each command's help starts with its usage line, and help COMMAND prints the same text as
  // COMMAND --help.
  for (const char* command : {"onefile", "pack", "build", "list", "extract", "help"}) {
    SCOPED_TRACE(command);
    RunResult asked = morvax({"help", command});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind(std::string("usage: morvax ") + command, 0), 0u) << asked.out;
    EXPECT_EQ(morvax({command, "--help"}).out, asked.out);
  }
  RunResult general_help = morvax({"--help"});
  EXPECT_EQ(general_help.status, 0);
  EXPECT_NE(general_help.out.find("extract"), std::string::npos);
  RunResult version = morvax({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvax ", 0), 0u);

  // Standard output on a full device: each command that writes there says
  // so in one line and fails.
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1)));
  // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) on a
  // literal put in front of a string.
  std::string listed = "'";
  listed += scratch / "app.payload";
  listed += "'";
  for (const std::string& words :
       {std::string("list ").append(listed), std::string("list --json ").append(listed), std::string("--help"),
        std::string("help pack"), std::string("build --help"), std::string("--version")}) {
    SCOPED_TRACE(words);
    std::string command = "'";
    // /dev/full fails every write with ENOSPC, so each command's output fails.
    command.append(harness::morvax_executable()).append("' ").append(words).append(" >/dev/full");
    RunResult full = harness::shell(command);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "morvax: error: couldn't write standard output: No space left on device\n");
  }

  // Each is a usage error with status 2: no command, unknown commands, missing or extra operands,
  // an unknown option, a missing value, an empty main, --cached with --target-dir, a value given
  // to --no-verify, and bad target templates.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"help", "frobnicate"},
      {"list"},
      {"list", "a", "b"},
      {"list", "--level", "3", "x"},
      {"extract", "x"},
      {"pack", "dir"},
      {"pack", "dir", "-o"},
      {"pack", "dir", "-o", "x", "--main="},
      {"build", "x", "-o", "y", "--cached", "--target-dir", "{TEMP}/x"},
      {"build", "x", "-o", "y", "--no-verify=yes"},
      {"build", "x", "-o", "y", "--target-dir", "{TEMP}/{NOPE}"},
      {"onefile", "x", "-o", "y", "--target-dir={TEMP}/{PID"},
  };
  // Usage errors print nothing on standard output and exactly one line on standard error.
  for (const std::vector<std::string>& arguments : wrong) {
    std::string joined;
    for (const std::string& word : arguments) joined += word + " ";
    SCOPED_TRACE(joined);
    RunResult result = morvax(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("morvax: error: ", 0), 0u) << result.err;
    EXPECT_EQ(harness::lines_of(result.err).size(), 1u) << result.err;
  }
  // A template the launcher would not take: what is wrong, and what is right.
  RunResult unknown = morvax({"build", "x", "-o", "y", "--target-dir", "{TEMP}/{NOPE}/x"});
  EXPECT_NE(unknown.err.find("unknown placeholder {NOPE}"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("{TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR}, {PID}, {TIME}, "
                             "{TIME_US}, {RANDOM}"),
            std::string::npos)
      << unknown.err;
  RunResult unclosed = morvax({"build", "x", "-o", "y", "--target-dir", "{TEMP}/{PID"});
  // Characters are counted from one: the second opening brace in "{TEMP}/{PID" is the eighth
  // character.
  EXPECT_NE(unclosed.err.find("the brace at character 8 is not closed"), std::string::npos) << unclosed.err;
}

}  // namespace
