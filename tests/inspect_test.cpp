// `morvax list` and `morvax extract` through the real command line, on
// launchers and bare blocks, whole and damaged.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "payload_data/architecture.h"
#include "tests/support/launcher_harness.h"

namespace {

using harness::EntryStream;
using harness::morvax;
using harness::RunResult;

// --- A small JSON reader, enough to read `list --json` back strictly.

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
// Each accessor throws std::bad_variant_access when the value is of another kind, and the two
// indexers throw std::out_of_range on a missing key or index, so a listing of the wrong shape
// fails the test with an exception instead of reading a default.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
  const Json& operator[](const std::string& key) const { return std::get<JsonObject>(value).at(key); }
  const Json& operator[](size_t index) const { return std::get<JsonArray>(value).at(index); }
  const std::string& text() const { return std::get<std::string>(value); }
  double number() const { return std::get<double>(value); }
  bool flag() const { return std::get<bool>(value); }
  size_t size() const { return std::get<JsonArray>(value).size(); }
  bool has(const std::string& key) const { return std::get<JsonObject>(value).count(key) != 0; }
};

// Recursive descent over one string, with at_ as the only cursor; each parse step starts at at_
// and leaves it just past what it consumed.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}
  // Parses one value, then lets only whitespace follow, so `list --json` must print exactly one
  // document and nothing after it.
  Json whole() {
    Json value = parse_value();
    skip_space();
    if (at_ != text_.size()) throw std::runtime_error("text after the JSON value");
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) at_++;
  }
  // Skips whitespace before looking and never consumes the character it returns; running off the
  // end is an error rather than a sentinel.
  char peek() {
    skip_space();
    if (at_ >= text_.size()) throw std::runtime_error("unexpected end");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(at_));
    at_++;
  }
  // Matches without skipping whitespace; callers reach it only after peek() has already skipped
  // it.
  bool literal(const char* word) {
    size_t length = strlen(word);
    if (text_.compare(at_, length, word) != 0) return false;
    at_ += length;
    return true;
  }
  // Encodes a code point as UTF-8 in one to four bytes: 0xe9 gives 0xc3 0xa9, and U+FFFD gives
  // 0xef 0xbf 0xbd, the bytes the non-UTF-8 test expects in place of a bad byte.
  static void append_utf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xc0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xe0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  uint32_t hex4() {
    if (at_ + 4 > text_.size()) throw std::runtime_error("short \\u escape");
    uint32_t value = static_cast<uint32_t>(std::stoul(text_.substr(at_, 4), nullptr, 16));
    at_ += 4;
    return value;
  }
  // Bytes at or above 0x80 are copied unchanged, so UTF-8 in the output comes back as the same
  // bytes, while a raw control byte is refused; a newline in a name must therefore arrive escaped.
  std::string parse_string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) throw std::runtime_error("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) throw std::runtime_error("raw control byte in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // at() throws when a backslash is the last character of the text.
      char escape = text_.at(at_++);
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t code = hex4();
          if (code >= 0xd800 && code < 0xdc00 && literal("\\u")) code = 0x10000 + ((code - 0xd800) << 10) + (hex4() - 0xdc00);
          append_utf8(&out, code);
          break;
        }
        default: throw std::runtime_error("bad escape");
      }
    }
  }
  Json parse_value() {
    char c = peek();
    if (c == '{') {
      at_++;
      JsonObject object;
      // An empty object is handled before the loop, because the loop needs a key string first.
      if (peek() == '}') {
        at_++;
        return {object};
      }
      for (;;) {
        std::string key = parse_string();
        expect(':');
        // A repeated key keeps the last value.
        object[key] = parse_value();
        if (peek() == ',') {
          at_++;
          continue;
        }
        expect('}');
        return {object};
      }
    }
    if (c == '[') {
      at_++;
      JsonArray array;
      if (peek() == ']') {
        at_++;
        return {array};
      }
      for (;;) {
        array.push_back(parse_value());
        if (peek() == ',') {
          at_++;
          continue;
        }
        expect(']');
        return {array};
      }
    }
    if (c == '"') return {parse_string()};
    if (literal("true")) return {true};
    if (literal("false")) return {false};
    if (literal("null")) return {nullptr};
    size_t used = 0;
    // std::stod reads as much of the rest as forms a number, and used says how far to advance;
    // every number becomes a double, which is why the tests compare against casts to double.
    double number = std::stod(text_.substr(at_), &used);
    at_ += used;
    return {number};
  }
  // Only a reference is held, so the text must outlive the parser; parse_json keeps the parser
  // within one full expression.
  const std::string& text_;
  size_t at_ = 0;
};

Json parse_json(const std::string& text) { return JsonParser(text).whole(); }

// A tree with what a payload can carry: an executable main, a nested file,
// an empty file, a link, and names with a newline, an escape sequence and a
// backslash in them.
struct Tree {
  harness::ScratchDirectory scratch;
  // Declared after scratch, so scratch exists by the time this initializer reads its path.
  std::string root = scratch / "tree";
  Tree() {
    mkdir(root.c_str(), 0755);
    mkdir((root + "/lib").c_str(), 0755);
    harness::write_file(root + "/app", "#!/bin/sh\necho hi\n", 0755);
    harness::write_file(root + "/lib/data.bin", std::string(100000, 'x') + "end", 0644);
    harness::write_file(root + "/lib/empty", "", 0600);
    harness::write_file(root + "/odd\nname\x1b[2J\\", "?", 0644);
    // The link's target is relative to lib, so it names the data.bin beside it.
    EXPECT_EQ(symlink("data.bin", (root + "/lib/current").c_str()), 0);
  }
  // Returns the launcher's path even when the build fails; the failure shows up only through the
  // EXPECT.
  std::string launcher() {
    RunResult built = morvax({"onefile", root, "-o", scratch / "app", "--main", "app"});
    EXPECT_EQ(built.status, 0) << built.err;
    return scratch / "app";
  }
};

TEST(List, ALauncherAndItsBlockListAlikeInStreamOrderWithNamesThatCannotForgeLines) {
  Tree tree;
  const std::string launcher = tree.launcher();
  RunResult packed = morvax({"pack", tree.root, "-o", tree.scratch / "app.payload", "--main", "app"});
  ASSERT_EQ(packed.status, 0) << packed.err;

  RunResult listed = morvax({"list", launcher});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::vector<std::string> lines = harness::lines_of(listed.out);
  // Five entries, in stream order rather than sorted, followed by one summary line.
  ASSERT_EQ(lines.size(), 6u) << listed.out;
  // Columns are kind, x for an executable or -, the size right-aligned, and the name.
  EXPECT_EQ(lines[0], "file x           18  app");
  EXPECT_EQ(lines[1], "link -            -  lib/current -> data.bin");
  EXPECT_EQ(lines[2], "file -       100003  lib/data.bin");
  EXPECT_EQ(lines[3], "file -            0  lib/empty");
  // The newline and ESC are printed as \x0a and \x1b, and the backslash is doubled, so a name can
  // neither start a line of its own nor reach the terminal as a control sequence.
  EXPECT_EQ(lines[4], "file -            1  odd\\x0aname\\x1b[2J\\\\");
  // Names, flags, sizes, the links' targets and the terminator.
  const uint64_t stream = (4 + 1 + 8 + 18) + (12 + 1 + 9) + (13 + 1 + 8 + 100003) + (10 + 1 + 8) + (14 + 1 + 8 + 1) + 1;
  // Each file adds its name length plus one, a flag byte, 8 size bytes and its content, while a
  // link adds its name and target each plus one, with a flag byte and no size: 31 + 22 + 100025 +
  // 19 + 24, plus 1, makes 100122. rfind(..., 0) == 0 tests for a prefix, leaving the
  // compression-dependent frame size open here.
  EXPECT_EQ(lines[5].rfind("5 entries, " + std::to_string(stream) + " bytes of entry stream in a frame of ", 0), 0u)
      << lines[5];
  // A launcher's listing ends with its architecture (a script's is the
  // build machine's); its bare block's listing is the same without it.
  const std::string suffix = std::string(", in a launcher for ") + build_machine_architecture().name + "\n";
  // Guards the substr below.
  ASSERT_GT(listed.out.size(), suffix.size());
  EXPECT_EQ(listed.out.substr(listed.out.size() - suffix.size()), suffix);
  // The bare block lists the same entries and summary, ending the summary with a newline instead
  // of the launcher suffix.
  EXPECT_EQ(morvax({"list", tree.scratch / "app.payload"}).out,
            listed.out.substr(0, listed.out.size() - suffix.size()) + "\n");

  RunResult json = morvax({"list", "--json", launcher});
  ASSERT_EQ(json.status, 0) << json.err;
  Json listing = parse_json(json.out);
  ASSERT_EQ(listing["entries"].size(), 5u);
  EXPECT_EQ(listing["entries"][0]["name"].text(), "app");
  EXPECT_TRUE(listing["entries"][0]["executable"].flag());
  EXPECT_EQ(listing["entries"][0]["size"].number(), 18);
  EXPECT_EQ(listing["entries"][1]["kind"].text(), "link");
  EXPECT_EQ(listing["entries"][1]["target"].text(), "data.bin");
  EXPECT_FALSE(listing["entries"][2]["executable"].flag());
  // The JSON name decodes back to the raw bytes, yet the check below finds no raw ESC, so the
  // control bytes travel only as escapes.
  EXPECT_EQ(listing["entries"][4]["name"].text(), "odd\nname\x1b[2J\\");
  EXPECT_EQ(listing["count"].number(), 5);
  EXPECT_EQ(listing["stream_size"].number(), static_cast<double>(stream));
  EXPECT_TRUE(listing["complete"].flag());
  EXPECT_TRUE(listing["in_launcher"].flag());
  EXPECT_EQ(listing["architecture"].text(), build_machine_architecture().name);
  // The frame is the block less its header and trailer.
  struct stat block;
  ASSERT_EQ(stat((tree.scratch / "app.payload").c_str(), &block), 0);
  // The 11 bytes are the block's header and trailer, the only part of the file outside the frame.
  EXPECT_EQ(listing["frame_size"].number(), static_cast<double>(block.st_size - 11));
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << "JSON output is ASCII";
}

// Well-formed UTF-8 passes through untouched with no hex field; a name with a bad byte is shown
// with U+FFFD and carries its true bytes in name_hex, and so does a link target cut short inside a
// sequence, through target_hex.
TEST(List, NamesThatAreNotUtf8KeepTheirBytesInJson) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "odd.payload",
                      harness::block_of(EntryStream().file("caf\xc3\xa9", "", 1).file("bad\xff", "").link("l", "\xe2\x82")));
  RunResult json = morvax({"list", "--json", scratch / "odd.payload"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json listing = parse_json(json.out);
  EXPECT_EQ(listing["entries"][0]["name"].text(), "caf\xc3\xa9");
  EXPECT_FALSE(listing["entries"][0].has("name_hex"));
  EXPECT_EQ(listing["entries"][1]["name"].text(), "bad\xef\xbf\xbd");
  EXPECT_EQ(listing["entries"][1]["name_hex"].text(), "626164ff");
  EXPECT_EQ(listing["entries"][2]["target_hex"].text(), "e282");
  // No raw 0xff reaches the output; only its hex spelling does.
  EXPECT_EQ(json.out.find('\xff'), std::string::npos);
}

// Damaged blocks are listed as far as they can be read, then named as
// damaged in one line, with exit status 1.
TEST(List, ADamagedBlockIsListedAsFarAsItReadsAndFails) {
  harness::ScratchDirectory scratch;
  // The third argument 1 marks a executable, which is what the "file x" line below expects.
  const std::string whole = EntryStream().file("a", "alpha", 1).file("b", std::string(300000, 'b')).terminated();
  // The frame of a stream cut inside b's content: the block is well formed,
  // the stream is not.
  const std::string cut = harness::make_block(harness::compress_frame(whole.substr(0, 1000)));
  // listed is how many entries print before the failure; entry is the reported error_entry. With
  // one entry listed the failure is at the second entry, and 0 goes with a block that fails before
  // any entry.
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
      // Only a launcher built without the check carries such a block.
      {"no header, in a launcher", "VOX" + cut.substr(3), true, 0, "Error, couldn't find attached data header.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case reuses one path, so each case replaces the file the previous one left.
    const std::string path =
        c.in_launcher ? harness::build_launcher(c.block, scratch.path(), "damaged") : scratch / "damaged.payload";
    if (!c.in_launcher) harness::write_file(path, c.block);
    RunResult listed = morvax({"list", path});
    EXPECT_EQ(listed.status, 1);
    std::vector<std::string> lines = harness::lines_of(listed.out);
    ASSERT_EQ(lines.size(), c.listed + 1) << listed.out;
    if (c.listed > 0) {
      EXPECT_EQ(lines[0], "file x            5  a");
    }
    // " before the block fails" is 23 characters, so this requires the summary line to end with
    // that phrase.
    EXPECT_EQ(lines.back().find(" before the block fails"), lines.back().size() - 23) << lines.back();
    EXPECT_EQ(harness::lines_of(listed.err).size(), 1u) << listed.err;
    // The path and the damage message must lead the single stderr line.
    EXPECT_EQ(listed.err.rfind("morvax: error: '" + path + "' is damaged: " + c.message, 0), 0u) << listed.err;

    // A damaged block still yields one parseable document, now marked incomplete with the error
    // and the entry it hit.
    RunResult json = morvax({"list", "--json", path});
    EXPECT_EQ(json.status, 1);
    Json listing = parse_json(json.out);
    EXPECT_FALSE(listing["complete"].flag());
    EXPECT_EQ(listing["error"].text(), c.message);
    EXPECT_EQ(listing["error_entry"].number(), static_cast<double>(c.entry));
    EXPECT_EQ(listing["entries"].size(), c.listed);
  }
}

// A plain text file, a /proc file, the file named after the executable with -launcher appended,
// and a path that doesn't exist each give status 1, no stdout, and one stderr line.
TEST(List, AFileThatIsNeitherABlockNorALauncherIsRefused) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "text", "hello\n");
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

TEST(Extract, ALauncherGivesBackThePackedTreeWithTheLaunchersModes) {
  Tree tree;
  const std::string launcher = tree.launcher();
  const std::string out = tree.scratch / "out";
  RunResult extracted = morvax({"extract", launcher, out});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // A successful extraction prints nothing to either stream.
  EXPECT_EQ(extracted.out + extracted.err, "");
  EXPECT_EQ(harness::read_file(out + "/lib/data.bin"), harness::read_file(tree.root + "/lib/data.bin"));
  EXPECT_EQ(harness::read_file(out + "/odd\nname\x1b[2J\\"), "?");
  // 0755 and 0644 are packed as executable or not; the launcher makes them
  // 0666 less the umask, plus execute, and its directories 0700.
  ::mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(mask, 022);
  EXPECT_EQ(harness::tree_listing(out),
            "0700 dir .\n"
            "0745 file 18 app\n"
            "0700 dir lib\n"
            "link lib/current -> data.bin\n"
            "0644 file 100003 lib/data.bin\n"
            "0644 file 0 lib/empty\n"
            "0644 file 1 odd\nname\x1b[2J\\\n");
}

TEST(Extract, RefusesUnsafeBlocksWithoutWritingOutsideTheDirectory) {
  harness::ScratchDirectory scratch;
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
  // Every case extracts into the same out, which a refusal must leave absent, with outside still
  // empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string block = scratch / "unsafe.payload";
    harness::write_file(block, harness::block_of(c.stream));
    const std::string out = scratch / "out";
    RunResult extracted = morvax({"extract", block, out});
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
  harness::write_file(block, harness::block_of(EntryStream().file("a", "x", 1).link("f", "../outside/target").file("f", "mine")));
  // Out is new again here, because each refused case removed it.
  ASSERT_EQ(morvax({"extract", block, scratch / "out"}).status, 0);
  EXPECT_EQ(harness::read_file(scratch / "out/f"), "mine");
  EXPECT_FALSE(harness::exists(scratch / "outside/target"));
}

// The target must not exist yet, and its parent must be an existing directory.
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
  // None of the refusals touched the existing directory.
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
  harness::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  mkdir(tree.c_str(), 0755);
  harness::write_file(tree + "/a", "#!/bin/sh\n", 0755);
  // 512 MiB of zeros pack to little and take a while to write out.
  harness::write_file(tree + "/zeros", "");
  // Extends the empty file to 1 << 29 = 536870912 bytes, which read back as zeros.
  ASSERT_EQ(truncate((tree + "/zeros").c_str(), 1 << 29), 0);
  ASSERT_EQ(morvax({"pack", tree, "-o", scratch / "big.payload", "--main", "a", "--level", "1"}).status, 0);
  // The block already holds the content, so the source file is no longer needed.
  ASSERT_EQ(unlink((tree + "/zeros").c_str()), 0);

  const std::string out = scratch / "out";
  harness::RunOptions options;
  options.arguments = {"extract", scratch / "big.payload", out};
  harness::Process process(harness::morvax_executable(), options);
  // Once zeros appears, the extraction is midway, so the signal lands during writing.
  ASSERT_TRUE(harness::wait_for_file(out + "/zeros"));
  process.signal(SIGTERM);
  RunResult result = process.wait();
  // A fast machine can finish first; that run proves nothing, so the test is skipped.
  if (result.status == 0) GTEST_SKIP() << "the extraction ended before the signal came";
  // The expected status is the shell-style 128 plus the signal number.
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_EQ(result.err, "morvax: error: extracting '" + (scratch / "big.payload") +
                            "' was interrupted by signal 15; nothing of '" + out + "' is left\n");
  EXPECT_FALSE(harness::exists(out));
}

// The command's manners: help for every command, one-line usage errors
// with status 2, the version.
TEST(Command, HelpVersionAndUsageErrors) {
  // Both `help <command>` and `<command> --help` must print the same text, starting with that
  // command's usage line.
  for (const char* command : {"onefile", "pack", "build", "list", "extract", "help"}) {
    SCOPED_TRACE(command);
    RunResult asked = morvax({"help", command});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind(std::string("usage: morvax ") + command, 0), 0u) << asked.out;
    EXPECT_EQ(morvax({command, "--help"}).out, asked.out);
  }
  RunResult overview = morvax({"--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_NE(overview.out.find("extract"), std::string::npos);
  RunResult version = morvax({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvax ", 0), 0u);

  // Each argument list must be refused as a usage error, with status 2, nothing on stdout, and one
  // stderr line.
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
  };
  for (const std::vector<std::string>& arguments : wrong) {
    std::string joined;
    // Joins the words only to label the trace.
    for (const std::string& word : arguments) joined += word + " ";
    SCOPED_TRACE(joined);
    RunResult result = morvax(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("morvax: error: ", 0), 0u) << result.err;
    EXPECT_EQ(harness::lines_of(result.err).size(), 1u) << result.err;
  }
}

}  // namespace
