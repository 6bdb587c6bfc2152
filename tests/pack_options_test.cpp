// The options of `morvax pack` and `onefile` through the real command: the
// main program found without --main, --exclude, what is printed on a pipe
// and on a terminal, the frame's independence of the number of threads, and
// launchers that come out the same whatever the tree's history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "payload/format.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

using harness::morvax;

struct Entry {
  std::string name;
  unsigned char flags = 0;
  std::string content;  // a file's bytes or a link's target

  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << entry.name << " (flags " << static_cast<int>(entry.flags) << ", " << entry.content.size() << " bytes)";
}

// The entries of the block that ends the file at path: a payload block, or
// a launcher, whose block comes last.
std::vector<Entry> entries_of(const std::string& path) {
  std::string file = harness::read_file(path);
  if (file.size() < payload_header_size + payload_trailer_size) throw std::runtime_error(path + ": too short");
  uint64_t in_front =
      decode_u64_le(reinterpret_cast<const unsigned char*>(file.data() + file.size() - payload_trailer_size));
  if (in_front > file.size() - payload_trailer_size) throw std::runtime_error(path + ": bad trailer");
  size_t block = file.size() - payload_trailer_size - in_front;
  if (file.compare(block, payload_header_size, payload_header, payload_header_size) != 0) {
    throw std::runtime_error(path + ": no \"VOQ\"");
  }
  std::string stream;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer input = {file.data() + block + payload_header_size, in_front - payload_header_size, 0};
  std::vector<char> window(ZSTD_DStreamOutSize());
  while (input.pos < input.size) {
    ZSTD_outBuffer output = {window.data(), window.size(), 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) {
      ZSTD_freeDCtx(context);
      throw std::runtime_error(path + ": " + ZSTD_getErrorName(result));
    }
    stream.append(window.data(), output.pos);
  }
  ZSTD_freeDCtx(context);

  std::vector<Entry> entries;
  size_t at = 0;
  auto text = [&]() {
    size_t end = stream.find('\0', at);
    if (end == std::string::npos) throw std::runtime_error(path + ": unterminated text");
    std::string value = stream.substr(at, end - at);
    at = end + 1;
    return value;
  };
  for (;;) {
    Entry entry;
    entry.name = text();
    if (entry.name.empty()) break;
    entry.flags = static_cast<unsigned char>(stream.at(at++));
    if (entry.flags & entry_flag_symlink) {
      entry.content = text();
    } else {
      uint64_t size = decode_u64_le(reinterpret_cast<const unsigned char*>(stream.substr(at, 8).data()));
      at += 8;
      entry.content = stream.substr(at, size);
      at += size;
    }
    entries.push_back(entry);
  }
  // Nothing follows the terminator but the times table.
  if (at != stream.size() &&
      stream.compare(at, sizeof times_table_marker, times_table_marker, sizeof times_table_marker) != 0) {
    throw std::runtime_error(path + ": bytes after the terminator");
  }
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) names.push_back(entry.name);
  return names;
}

// Creates a file or link at root/relative, and its missing parents, as a
// program running under the current umask would.
void put(const std::string& root, const std::string& relative, const std::string& content, mode_t mode = 0666) {
  std::string path = root + "/" + relative;
  fs::create_directories(fs::path(path).parent_path());  // mode 0777 less the umask
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (file < 0) throw std::runtime_error("cannot create " + path);
  bool written = write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(file);
  if (!written) throw std::runtime_error("cannot write " + path);
}

void put_link(const std::string& root, const std::string& relative, const std::string& target) {
  fs::create_directories(fs::path(root + "/" + relative).parent_path());
  fs::create_symlink(target, root + "/" + relative);
}

// `morvax pack` of tree to out/app.payload (out must not exist), and what
// it printed.
struct Packed {
  harness::RunResult result;
  std::string payload;
  std::vector<std::string> written;  // what out holds afterwards
};

Packed pack(const harness::ScratchDirectory& scratch, std::vector<std::string> options) {
  fs::create_directories(scratch / "out");
  Packed packed;
  packed.payload = scratch / "out/app.payload";
  std::vector<std::string> arguments = {"pack", scratch / "tree", "-o", packed.payload};
  arguments.insert(arguments.end(), options.begin(), options.end());
  packed.result = morvax(arguments);
  for (const auto& entry : fs::directory_iterator(scratch / "out")) {
    packed.written.push_back(entry.path().filename().string());
  }
  return packed;
}

// A refusal: exit status 1, the one line given, nothing written.
void expect_refused(const Packed& packed, const std::string& message) {
  EXPECT_EQ(packed.result.status, 1);
  EXPECT_EQ(packed.result.out, "");
  EXPECT_EQ(packed.result.err, "morvax: error: " + message + "\n");
  EXPECT_TRUE(packed.written.empty()) << "no output, no temporary file";
}

TEST(PackMain, WithoutMainTheOneExecutableFileAtTheTopLevelIsTaken) {
  struct Case {
    std::string label;
    std::function<void(const std::string& tree)> make;
    std::string main;     // the first entry, when packing succeeds
    std::string refusal;  // else the error, after "'<tree>' "
  };
  const std::vector<Case> cases = {
      {"one executable at the top level, others below",
       [](const std::string& tree) {
         put(tree, "run", "#!/bin/sh\n", 0755);
         put(tree, "data.txt", "data\n", 0644);
         put(tree, "bin/helper", "#!/bin/sh\n", 0755);
       },
       "run", ""},
      {"executable only in a subdirectory",
       [](const std::string& tree) {
         put(tree, "data.txt", "data\n", 0644);
         put(tree, "bin/app", "#!/bin/sh\n", 0755);
       },
       "", "holds no executable file at its top level; name the program with --main"},
      {"execute bits for group and others only", [](const std::string& tree) { put(tree, "run", "#!/bin/sh\n", 0655); },
       "", "holds no executable file at its top level; name the program with --main"},
      {"two executables",
       [](const std::string& tree) {
         put(tree, "zeta", "#!/bin/sh\n", 0700);
         put(tree, "alpha", "#!/bin/sh\n", 0755);
         put(tree, "notes", "", 0644);
       },
       "", "holds 2 executable files at its top level (alpha, zeta); name the program with --main"},
      {"a link to an executable is no candidate",
       [](const std::string& tree) {
         put(tree, "bin/app", "#!/bin/sh\n", 0755);
         put_link(tree, "app", "bin/app");
       },
       "", "holds no executable file at its top level; name the program with --main"},
      {"a link beside the executable it names",
       [](const std::string& tree) {
         put(tree, "app", "#!/bin/sh\n", 0755);
         put_link(tree, "start", "app");
       },
       "app", ""},
      {"an excluded executable is no candidate",
       [](const std::string& tree) {
         put(tree, "app", "#!/bin/sh\n", 0755);
         put(tree, "app.orig", "#!/bin/sh\n", 0755);
       },
       "app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::ScratchDirectory scratch;
    fs::create_directories(scratch / "tree");
    c.make(scratch / "tree");
    // Every case leaves out *.orig (and has one, so the pattern matches):
    // one of them shows that an excluded executable is no candidate.
    put(scratch / "tree", "notes.orig", "left out\n", 0644);
    Packed packed = pack(scratch, {"--exclude", "*.orig"});
    if (!c.refusal.empty()) {
      std::string refusal = "'";
      refusal += scratch / "tree";
      refusal += "' " + c.refusal;
      expect_refused(packed, refusal);
      continue;
    }
    ASSERT_EQ(packed.result.status, 0) << packed.result.err;
    EXPECT_EQ(packed.result.err, "");
    std::vector<Entry> entries = entries_of(packed.payload);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, c.main);
    EXPECT_EQ(entries[0].flags, entry_flag_executable);
  }
}

// What --exclude leaves out of this tree, which every case packs.
void make_python_tree(const std::string& tree) {
  put(tree, "run", "#!/bin/sh\n", 0755);
  for (const char* name : {"app.py", "app.pyc", "lib/x.so", "lib/keep.txt", "lib/sub/y.so", "pkg/m.py",
                           "pkg/__pycache__/m.cpython-311.pyc", "__pycache__/top.pyc", "docs/guide.txt",
                           "docs/api/index.html", "build.d"}) {
    put(tree, name, std::string(name) + "\n");
  }
  fs::create_directories(tree + "/cache/empty");
}

TEST(PackExclude, WhatMatchesIsLeftOutWithEverythingBelowIt) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;
    std::vector<std::string> unmatched = {};  // named in a warning each
  };
  const std::vector<Case> cases = {
      {{}, {}},
      // Without '/', any name on the path: a directory anywhere, files anywhere.
      {{"__pycache__"}, {"__pycache__/top.pyc", "pkg/__pycache__/m.cpython-311.pyc"}},
      {{"*.pyc"}, {"__pycache__/top.pyc", "app.pyc", "pkg/__pycache__/m.cpython-311.pyc"}},
      {{"sub"}, {"lib/sub/y.so"}},
      {{"docs"}, {"docs/api/index.html", "docs/guide.txt"}},
      // With '/', the whole relative path, where '*' stops at a '/'.
      {{"lib/*.so"}, {"lib/x.so"}},
      {{"lib/*"}, {"lib/keep.txt", "lib/sub/y.so", "lib/x.so"}},
      {{"docs/api"}, {"docs/api/index.html"}},
      {{"api"}, {"docs/api/index.html"}},
      {{"*/api/*"}, {"docs/api/index.html"}},
      // "**" as a component: any number of directories, none included.
      {{"lib/**/y.so"}, {"lib/sub/y.so"}},
      {{"**/index.html"}, {"docs/api/index.html"}},
      {{"docs/**/guide.txt"}, {"docs/guide.txt"}},
      {{"pkg/**"}, {"pkg/__pycache__/m.cpython-311.pyc", "pkg/m.py"}},
      {{"**/__pycache__/"}, {"__pycache__/top.pyc", "pkg/__pycache__/m.cpython-311.pyc"}},
      // A pattern that leaves out nothing is named: a misspelt one would
      // pass unnoticed.
      {{"__pycahce__", "docs"}, {"docs/api/index.html", "docs/guide.txt"}, {"__pycahce__"}},
      // A '/' at the end: directories only (build.d is a file).
      {{"*.d/", "docs/"}, {"docs/api/index.html", "docs/guide.txt"}, {"*.d/"}},
      {{"*.d"}, {"build.d"}},
      // A directory left out that would have been warned about as empty.
      {{"cache"}, {}},
      {{"*.pyc", "__pycache__", "docs", "cache"},
       {"__pycache__/top.pyc", "app.pyc", "docs/api/index.html", "docs/guide.txt",
        "pkg/__pycache__/m.cpython-311.pyc"}},
  };
  const std::vector<std::string> all = {"run",
                                        "__pycache__/top.pyc",
                                        "app.py",
                                        "app.pyc",
                                        "build.d",
                                        "docs/api/index.html",
                                        "docs/guide.txt",
                                        "lib/keep.txt",
                                        "lib/sub/y.so",
                                        "lib/x.so",
                                        "pkg/__pycache__/m.cpython-311.pyc",
                                        "pkg/m.py"};
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& pattern : c.patterns) label += " --exclude " + pattern;
    SCOPED_TRACE(label);
    harness::ScratchDirectory scratch;
    make_python_tree(scratch / "tree");
    std::vector<std::string> options;
    for (const std::string& pattern : c.patterns) options.insert(options.end(), {"--exclude", pattern});
    Packed packed = pack(scratch, options);
    ASSERT_EQ(packed.result.status, 0) << packed.result.err;
    std::vector<std::string> expected;
    for (const std::string& name : all) {
      if (std::find(c.left_out.begin(), c.left_out.end(), name) == c.left_out.end()) expected.push_back(name);
    }
    EXPECT_EQ(names_of(entries_of(packed.payload)), expected);
    bool cache_left_out = std::find(c.patterns.begin(), c.patterns.end(), "cache") != c.patterns.end();
    std::string warnings = cache_left_out ? ""
                                          : "morvax: warning: '" + (scratch / "tree/cache/empty") +
                                                "' is an empty directory, which a payload cannot carry; left out\n";
    for (const std::string& pattern : c.unmatched) {
      warnings += "morvax: warning: --exclude '" + pattern + "' matches nothing in the directory\n";
    }
    EXPECT_EQ(packed.result.err, warnings);
  }
}

TEST(PackExclude, TheMainProgramCannotBeLeftOut) {
  for (const std::string pattern : {"bin", "bin/", "app", "bin/app", "*/app", "b*"}) {
    SCOPED_TRACE(pattern);
    harness::ScratchDirectory scratch;
    put(scratch / "tree", "bin/app", "#!/bin/sh\n", 0755);
    put(scratch / "tree", "data", "");
    Packed packed = pack(scratch, {"--main", "bin/app", "--exclude", "data", "--exclude", pattern});
    expect_refused(packed,
                   "main program '" + (scratch / "tree/bin/app") + "' is left out by --exclude '" + pattern + "'");
  }
}

TEST(PackExclude, WhatIsLeftOutIsNeverRead) {
  // A FIFO is refused wherever the walk meets one: left out, by its own name
  // or with its directory, it is not met.
  harness::ScratchDirectory scratch;
  put(scratch / "tree", "run", "#!/bin/sh\n", 0755);
  fs::create_directories(scratch / "tree/sockets/deep");
  ASSERT_EQ(mkfifo((scratch / "tree/sockets/deep/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((scratch / "tree/control.fifo").c_str(), 0644), 0);
  Packed refused = pack(scratch, {"--exclude", "sockets"});
  EXPECT_EQ(refused.result.status, 1);
  EXPECT_NE(refused.result.err.find("control.fifo' is a device, FIFO or socket"), std::string::npos)
      << refused.result.err;
  fs::remove_all(scratch / "out");
  Packed packed = pack(scratch, {"--exclude", "sockets", "--exclude", "*.fifo"});
  ASSERT_EQ(packed.result.status, 0) << packed.result.err;
  EXPECT_EQ(packed.result.err, "");
  EXPECT_EQ(names_of(entries_of(packed.payload)), std::vector<std::string>{"run"});
}

// A tree whose packing warns of nothing.
void make_small_tree(const std::string& tree) {
  put(tree, "run", "#!/bin/sh\necho small\n", 0755);
  put(tree, "lib/data", std::string(5000, 'd'));
  put_link(tree, "current", "lib/data");
}

// The closing summary, which names what was written.
std::regex summary_pattern(const std::string& written) {
  std::string quoted;
  for (char c : written) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) quoted += '\\';
    quoted += c;
  }
  return std::regex(
      "morvax: wrote '" + quoted +
      "': 3 entries, [0-9.]+ (B|kB) into [0-9.]+ (B|kB) \\([0-9]+\\.[0-9][0-9]:1\\) in [0-9]+\\.[0-9] s\n");
}

TEST(PackOutput, OnAPipeOnlyTheVerboseSummaryIsPrinted) {
  harness::ScratchDirectory scratch;
  make_small_tree(scratch / "tree");
  for (const std::string command : {"pack", "onefile"}) {
    SCOPED_TRACE(command);
    harness::RunResult plain = morvax({command, scratch / "tree", "-o", scratch / "plain"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "");
    harness::RunResult verbose = morvax({command, scratch / "tree", "-o", scratch / "verbose", "--verbose"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    EXPECT_TRUE(std::regex_match(verbose.err, summary_pattern(scratch / "verbose"))) << verbose.err;
    EXPECT_TRUE(harness::read_file(scratch / "plain") == harness::read_file(scratch / "verbose"));
  }
}

struct TerminalRun {
  int status = -1;
  std::string output;  // standard output and error, which share the terminal
};

// Runs morvax with a pseudo-terminal of this width as its standard streams.
// The terminal passes bytes as they are written: no "\r\n" for "\n".
TerminalRun on_terminal(const std::vector<std::string>& arguments, unsigned short columns = 200) {
  std::vector<std::string> words = {harness::morvax_executable()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  struct termios settings = {};
  cfmakeraw(&settings);
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, &settings, &size);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the last holder of the other side has gone
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The drawings of the progress line in output, up to its first newline:
// each "\r" <line> "\033[K".
std::vector<std::string> drawings(const std::string& output) {
  std::vector<std::string> lines;
  std::string drawn = output.substr(0, output.find('\n'));
  size_t at = 0;
  while (at < drawn.size()) {
    EXPECT_EQ(drawn[at], '\r') << "at " << at << " of " << drawn;
    size_t end = drawn.find("\033[K", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a drawing not cleared to the end of the line: " << drawn.substr(at);
      break;
    }
    lines.push_back(drawn.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  return lines;
}

TEST(PackOutput, OnATerminalOneLineIsRedrawnThenTheSummaryFollows) {
  harness::ScratchDirectory scratch;
  make_small_tree(scratch / "tree");
  for (const std::string command : {"pack", "onefile"}) {
    SCOPED_TRACE(command);
    TerminalRun run = on_terminal({command, scratch / "tree", "-o", scratch / "app"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = drawings(run.output);
    ASSERT_GE(lines.size(), 2u) << "the first and the last drawing";
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex("morvax: 0/3 entries, 0 B of [0-9.]+ (B|kB)")))
        << lines.front();
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, std::regex("morvax: [0-3]/3 entries, .* of [0-9.]+ (B|kB)(, .*)?"))) << line;
    }
    std::smatch total;
    ASSERT_TRUE(std::regex_match(lines.back(), total, std::regex("morvax: 3/3 entries, ([^,]*) of ([^,]*)(, .*)?")))
        << lines.back();
    EXPECT_EQ(total[1], total[2]) << "all done at the end";
    std::string after = run.output.substr(run.output.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(after, summary_pattern(scratch / "app"))) << after;
  }

  // --quiet: nothing at all.
  TerminalRun quiet = on_terminal({"pack", scratch / "tree", "-o", scratch / "quiet.payload", "--quiet"});
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");

  // A narrow terminal: no drawing reaches the last column, where it would wrap.
  TerminalRun narrow = on_terminal({"pack", scratch / "tree", "-o", scratch / "narrow.payload"}, 30);
  EXPECT_EQ(narrow.status, 0) << narrow.output;
  std::vector<std::string> lines = drawings(narrow.output);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_LT(line.size(), 30u) << line;
}

TEST(PackOutput, WarningsAndErrorsOnATerminalStandOnLinesOfTheirOwn) {
  harness::ScratchDirectory scratch;
  make_small_tree(scratch / "tree");
  put_link(scratch / "tree", "etc", "/etc");
  TerminalRun warned = on_terminal({"pack", scratch / "tree", "-o", scratch / "app.payload"});
  ASSERT_EQ(warned.status, 0) << warned.output;
  std::string warning = "\r\033[Kmorvax: warning: link '" + (scratch / "tree/etc") +
                        "' -> '/etc' has an absolute target; packed as it is\n";
  size_t at = warned.output.find(warning);
  ASSERT_NE(at, std::string::npos) << warned.output;
  EXPECT_FALSE(drawings(warned.output.substr(0, at)).empty()) << "drawn before it";
  std::vector<std::string> after = drawings(warned.output.substr(at + warning.size()));
  ASSERT_FALSE(after.empty()) << "drawn again after it";
  EXPECT_EQ(after.back().rfind("morvax: 4/4 entries, ", 0), 0u) << after.back();

  // A link target too long for a payload is refused while packing, with
  // the line drawn: it is cleared before the error.
  put_link(scratch / "tree", "long", std::string(1024, 't'));
  TerminalRun failed = on_terminal({"pack", scratch / "tree", "-o", scratch / "failed.payload"});
  EXPECT_EQ(failed.status, 1);
  std::string error = "\r\033[Kmorvax: error: '" + (scratch / "tree/long") +
                      "': link target of 1024 bytes or more; a payload carries at most 1023\n";
  ASSERT_GE(failed.output.size(), error.size());
  EXPECT_EQ(failed.output.substr(failed.output.size() - error.size()), error) << failed.output;
  EXPECT_FALSE(harness::exists(scratch / "failed.payload"));
}

// Bytes that compress a little, the same on every run.
std::string pseudo_text(size_t size, uint32_t seed) {
  static const char* const words[] = {"launcher ", "payload ", "frame ", "entry ", "stream ", "window ", "\n"};
  std::string text;
  uint32_t state = seed;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    if (state >> 30 == 0) {
      text += static_cast<char>(state >> 8);
    } else {
      text += words[(state >> 16) % std::size(words)];
    }
  }
  text.resize(size);
  return text;
}

TEST(PackThreads, TheFrameIsTheSameWhateverTheNumberOfThreads) {
  harness::ScratchDirectory scratch;
  put(scratch / "tree", "run", "#!/bin/sh\n", 0755);
  for (int i = 0; i < 4; i++) put(scratch / "tree", "data/chunk" + std::to_string(i), pseudo_text(1500000, i));
  // At level 3 the compressor's jobs are 2 MiB: the 6 MB stream makes
  // several, which two threads compress side by side. (At level 19 they
  // are 64 MiB.)
  std::string first;
  for (const std::vector<std::string>& threads :
       {std::vector<std::string>{"--threads", "1"}, {"--threads", "2"}, {"--threads", "3"}, {}}) {
    std::string label = threads.empty() ? "one per core" : threads[1];
    SCOPED_TRACE(label);
    std::string payload = scratch / ("threads-" + label + ".payload");
    std::vector<std::string> arguments = {"pack", scratch / "tree", "-o", payload, "--level", "3"};
    arguments.insert(arguments.end(), threads.begin(), threads.end());
    harness::RunResult packed = morvax(arguments);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string bytes = harness::read_file(payload);
    if (first.empty()) {
      first = bytes;
      ASSERT_EQ(entries_of(payload).size(), 5u);
    } else {
      EXPECT_TRUE(bytes == first) << "differs from --threads 1";
    }
  }
}

// Sets the process's umask while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// One tree, written under a umask in the order given, every object's times
// then set to seconds.
struct TreeItem {
  std::string name;
  std::string content;  // a link's target for a link
  mode_t mode;          // 0: a link
};

void make_tree_as(const std::string& root, std::vector<TreeItem> items, bool reversed, mode_t mask, time_t seconds) {
  {
    Umask scoped(mask);
    if (reversed) std::reverse(items.begin(), items.end());
    for (const TreeItem& item : items) {
      if (item.mode == 0) {
        put_link(root, item.name, item.content);
      } else {
        put(root, item.name, item.content, item.mode);
      }
    }
  }
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry.path();
  }
  ASSERT_EQ(utimensat(AT_FDCWD, root.c_str(), times, 0), 0);
}

TEST(PackReproducible, OneTreeMadeTwoWaysGivesTheSameLauncher) {
  const std::vector<TreeItem> items = {
      {"bin/app", "#!/bin/sh\necho app\n", 0755},
      {"bin/tool", "#!/bin/sh\n", 0744},
      {"lib/libx.so.1", std::string(70000, 'x'), 0755},
      {"lib/libx.so", "libx.so.1", 0},
      {"share/a.txt", "alpha\n", 0644},
      {"share/B.txt", "beta\n", 0664},
      {"share/a-b", "dash\n", 0640},
      {"share/only-owner", "private\n", 0600},
      {"current", "share", 0},
      {"outside", "../elsewhere", 0},
  };
  harness::ScratchDirectory scratch;
  // One copy at a umask that keeps group and other bits, created in order,
  // from 2001; the other at 077, created backwards, from 2020, with an empty
  // directory that no payload carries.
  ASSERT_NO_FATAL_FAILURE(make_tree_as(scratch / "one/tree", items, false, 022, 1000000000));
  fs::create_directories(scratch / "two/deeper/tree/empty");
  ASSERT_NO_FATAL_FAILURE(make_tree_as(scratch / "two/deeper/tree", items, true, 077, 1600000000));
  struct stat status;
  ASSERT_EQ(stat((scratch / "two/deeper/tree/share/a.txt").c_str(), &status), 0);
  ASSERT_EQ(status.st_mode & 0777, 0600u) << "the umask took effect";
  // A file system that lists a directory in the order it was written to
  // (tmpfs) lists the copies differently; one that lists by a hash of the
  // names (ext4) alike, and then the order of the entries checked below
  // is what tells that they are sorted.

  struct Run {
    std::string directory;  // the working directory
    std::string tree;       // relative to it
    mode_t umask;
  };
  const Run runs[2] = {{scratch / "one", "tree", 022}, {scratch / "two", "deeper/tree", 077}};
  for (const std::vector<std::string>& build_options : {std::vector<std::string>{}, {"--cached"}}) {
    SCOPED_TRACE(build_options.empty() ? "per launch" : "cached");
    std::string launchers[2];
    for (int i = 0; i < 2; i++) {
      fs::create_directories(runs[i].directory + "/out");
      harness::RunOptions options;
      // The two trees were written at other times: without the times, a
      // payload does not depend on them.
      options.arguments = {"onefile", runs[i].tree, "-o", "out/app", "--main", "bin/app", "--no-times"};
      options.arguments.insert(options.arguments.end(), build_options.begin(), build_options.end());
      options.umask = runs[i].umask;
      std::string directory = runs[i].directory;
      options.before_exec = [directory] {
        if (chdir(directory.c_str()) != 0) _exit(126);
      };
      harness::RunResult built = harness::run(harness::morvax_executable(), options);
      ASSERT_EQ(built.status, 0) << built.err;
      launchers[i] = runs[i].directory + "/out/app";
    }
    EXPECT_TRUE(harness::read_file(launchers[0]) == harness::read_file(launchers[1])) << "the launchers differ";

    const std::vector<Entry> expected = {
        {"bin/app", entry_flag_executable, "#!/bin/sh\necho app\n"},
        {"bin/tool", entry_flag_executable, "#!/bin/sh\n"},
        {"current", entry_flag_symlink, "share"},
        {"lib/libx.so", entry_flag_symlink, "libx.so.1"},
        {"lib/libx.so.1", entry_flag_executable, std::string(70000, 'x')},
        {"outside", entry_flag_symlink, "../elsewhere"},
        {"share/B.txt", 0, "beta\n"},
        {"share/a-b", 0, "dash\n"},
        {"share/a.txt", 0, "alpha\n"},
        {"share/only-owner", 0, "private\n"},
    };
    EXPECT_EQ(entries_of(launchers[1]), expected);
    fs::remove_all(scratch / "one/out");
    fs::remove_all(scratch / "two/out");
  }
}

TEST(PackUsage, AWrongCommandLineIsRefusedWithStatus2) {
  harness::ScratchDirectory scratch;
  make_small_tree(scratch / "tree");
  const std::vector<std::vector<std::string>> wrong = {
      {"--level", "0"},         {"--level", "23"},
      {"--level", "high"},      {"--threads", "0"},
      {"--threads", "-1"},      {"--exclude"},
      {"--exclude="},           {"--main"},
      {"--frobnicate"},         {"-x"},
      {"--quiet", "--verbose"},
  };
  for (const std::string command : {"pack", "onefile"}) {
    for (const std::vector<std::string>& options : wrong) {
      std::string label = command;
      for (const std::string& option : options) label += " " + option;
      SCOPED_TRACE(label);
      std::vector<std::string> arguments = {command, scratch / "tree", "-o", scratch / "out"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      harness::RunResult result = morvax(arguments);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err.rfind("morvax: error: ", 0), 0u) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_FALSE(harness::exists(scratch / "out"));
    }
  }
}

TEST(PackProgressText, SizesAndDurationsRoundIntoTheirUnit) {
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0 B"},         {999, "999 B"},          {1000, "1.0 kB"},       {999940, "999.9 kB"},
      {999960, "1.0 MB"}, {350123456, "350.1 MB"}, {1500000000, "1.5 GB"}, {999960000000, "1.0 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "0 s"}, {0.2, "1 s"}, {59, "59 s"}, {59.5, "1:00"}, {65, "1:05"}, {3599.5, "1:00:00"}, {7322, "2:02:02"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

}  // namespace
