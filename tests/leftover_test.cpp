// What a launch leaves behind when things go wrong: trees the program made
// hard to remove, launches that fail on a resource limit or a full file
// system, failures before anything is unpacked, unusual TMPDIR values,
// names that would garble a message, and directories of earlier launches
// that were killed before they could remove their own.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::age;
using harness::EntryStream;
using harness::names_below;
using harness::probe_launcher;
using harness::probe_program;
using harness::regex_quote;
using harness::RunOptions;
using harness::RunResult;
using harness::Sandbox;
using harness::wait_for_file;

constexpr unsigned char executable = 1;
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

const std::string target_name = "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}";

EntryStream probe_first() {
  EntryStream stream;
  stream.file("app", probe_program(), executable);
  return stream;
}

// A main program written in sh; D is the directory it runs in.
EntryStream script_first(const std::string& body) {
  EntryStream stream;
  stream.file("main", "#!/bin/sh\nD=$(dirname \"$0\")\n" + body, executable);
  return stream;
}

// True when text is exactly one line of printable ASCII.
bool one_printable_line(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  return std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The run gave a launch failure: status 2 and one line of text in all.
void expect_launch_failure(const RunResult& result) {
  EXPECT_EQ(result.status, 2) << result.out << result.err;
  EXPECT_TRUE(one_printable_line(result.out + result.err)) << "out: " << result.out << "\nerr: " << result.err;
  EXPECT_EQ((result.out + result.err).rfind("Error, ", 0), 0u) << result.out << result.err;
}

// A small tree outside TMPDIR that no launch may change. Payloads and
// programs point links at it.
struct Canary {
  std::string root;
  std::string before;

  explicit Canary(const std::string& path, uid_t owner = 0, mode_t directory_mode = 0755) : root(path) {
    fs::create_directories(root + "/inner");
    harness::write_file(root + "/keep.txt", "keep");
    harness::write_file(root + "/inner/deep.txt", "deep");
    for (const std::string& name :
         {std::string("/keep.txt"), std::string("/inner/deep.txt"), std::string("/inner"), std::string("")}) {
      if (lchown((root + name).c_str(), owner, owner == 0 ? 0 : nogroup) != 0) throw std::runtime_error("lchown");
    }
    chmod((root + "/inner").c_str(), directory_mode);
    chmod(root.c_str(), directory_mode);
    before = state();
  }
  std::string state() const {
    struct stat status;
    lstat(root.c_str(), &status);
    return harness::tree_listing(root) + "owner " + std::to_string(status.st_uid) + "\n" +
           harness::read_file(root + "/keep.txt") + harness::read_file(root + "/inner/deep.txt");
  }
  bool intact() const { return state() == before; }
};

// Undoes what programs did below root that the scratch directory's removal
// cannot: mounts (deepest first) and immutable files.
class Release {
 public:
  explicit Release(const std::string& root) : root_(fs::canonical(root).string()) {}
  ~Release() {
    std::vector<std::string> mounts;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      std::istringstream fields(line);
      std::string field, point;
      for (int i = 0; i < 5 && fields >> field; i++) point = field;
      if (point.rfind(root_ + "/", 0) == 0) mounts.push_back(point);
    }
    std::sort(mounts.begin(), mounts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& point : mounts) umount2(point.c_str(), MNT_DETACH);
    harness::shell("chattr -R -f -i '" + root_ + "' 2>/dev/null");
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::string root_;
};

// Opens the sandbox to user nobody: the scratch directory searchable by
// all, and a TMPDIR of nobody's own.
void share_with_nobody(const Sandbox& sandbox) {
  if (chmod(sandbox.scratch.path().c_str(), 0755) != 0 || chown(sandbox.tmp.c_str(), nobody, nogroup) != 0) {
    throw std::runtime_error("cannot share the sandbox");
  }
}

void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(125);
}

void set_limit(int resource, rlim_t value) {
  struct rlimit limit = {value, value};
  if (setrlimit(resource, &limit) != 0) _exit(124);
}

// ---------------------------------------------------------------------------
// Trees the program made that removal cannot simply unlink.

TEST(LeftoverRemoval, ReadOnlyDirectoriesTheProgramMadeAreRemoved) {
  struct Case {
    std::string label;
    std::string commands;  // run by the program after it made its tree
  };
  const std::vector<Case> cases = {
      {"read-only nested directories", "chmod 500 \"$D/cache/sub\" \"$D/cache\" \"$D/data\""},
      {"read-only target directory", "chmod 500 \"$D\""},
      {"directory without search", "chmod 600 \"$D/cache\""},
      {"everything read-only", "chmod -R a-w \"$D\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    share_with_nobody(sandbox);
    // Owned by nobody and read-only: a removal that followed a link would
    // change its mode or its contents.
    Canary canary(sandbox.scratch / "canary", nobody, 0555);
    EntryStream stream = script_first(
        "mkdir -p \"$D/cache/sub\" && touch \"$D/cache/sub/f\" &&\n"
        "ln -s \"$MORVAX_TEST_CANARY\" \"$D/cache/sub/to-canary\" &&\n"
        "ln -s \"$MORVAX_TEST_CANARY/keep.txt\" \"$D/cache/to-canary-file\" &&\n" +
        c.commands + " || exit 99\nexit 3\n");
    stream.file("data/inner/file", "x").link("data/to-canary", canary.root);
    RunOptions options;
    options.before_exec = become_nobody;
    options.env["MORVAX_TEST_CANARY"] = canary.root;
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(stream)), options);
    ASSERT_NE(result.status, 125) << "cannot become nobody";
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    EXPECT_TRUE(canary.intact()) << canary.state();
  }
}

// The program leaves one object that the launcher cannot remove; every
// other entry goes, one line names the target directory, and the status is
// the program's.
void expect_only_stays(const std::string& making_it, const std::string& kept_name) {
  Sandbox sandbox;
  Release release(sandbox.scratch.path());
  Canary canary(sandbox.scratch / "canary");
  EntryStream stream = script_first("mkdir -p \"$D/deep/kept\" &&\n" + making_it + " || exit 99\nexit 3\n");
  // Entries around the one that stays, before and after it in any listing
  // order, and links out of the tree.
  for (int i = 0; i < 12; i++) {
    stream.file("deep/f" + std::to_string(i), "x").file("deep/d" + std::to_string(i) + "/g", "y");
    stream.file("top" + std::to_string(i) + "/h", "z");
  }
  stream.link("deep/to-canary", canary.root).link("to-canary-file", canary.root + "/keep.txt");
  RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(stream)));
  if (result.status == 99) GTEST_SKIP() << "the program could not make its object: " << result.err;
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> left = sandbox.tmp_contents();
  ASSERT_EQ(left.size(), 1u) << "the target directory went, with what could not be removed";
  const std::string target = sandbox.tmp + "/" + left[0];
  EXPECT_TRUE(std::regex_match(left[0], std::regex(target_name))) << left[0];
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("Error, couldn't remove target directory '" + regex_quote(target) + "': [^\n]+\n")))
      << result.err;
  EXPECT_EQ(names_below(target), (std::vector<std::string>{"deep", "deep/kept", "deep/kept/" + kept_name}));
  EXPECT_EQ(harness::read_file(target + "/deep/kept/" + kept_name), "kept\n");
  EXPECT_TRUE(canary.intact()) << canary.state();
}

TEST(LeftoverRemoval, AnotherFileSystemMountedInsideIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  expect_only_stays("mount -t tmpfs -o size=64k morvax-test \"$D/deep/kept\" && echo kept > \"$D/deep/kept/file\"",
                    "file");
}

TEST(LeftoverRemoval, ImmutableFileIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  expect_only_stays("echo kept > \"$D/deep/kept/frozen\" && chattr +i \"$D/deep/kept/frozen\"", "frozen");
}

// ---------------------------------------------------------------------------
// Launches that fail on the way leave nothing.

TEST(LeftoverFailedLaunch, LowOpenFileLimit) {
  harness::ScratchDirectory build;
  Canary canary(build / "canary");
  EntryStream stream = probe_first();
  stream.file("a/b/c/d/e/one", "1").file("a/b/two", "2").file("a/x/y/three", "3").file("top", "4");
  stream.file("a/b/c/four", "5").link("a/x/link", "../b").link("a/x/y/to-canary", canary.root);
  stream.file("z/y/x/w/five", "6");
  const std::string launcher = harness::build_launcher(harness::block_of(stream), build.path());
  for (rlim_t limit = 4; limit <= 10; limit++) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    Sandbox sandbox;
    RunOptions options;
    options.arguments = {"exit", "0"};
    options.before_exec = [limit] { set_limit(RLIMIT_NOFILE, limit); };
    // The leak checker of a sanitizer build needs descriptors of its own.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    RunResult result = sandbox.launch(launcher, options);
    // Each limit runs out while the launch opens its way or unpacks (the
    // harness starts every launch with three descriptors): a launch
    // failure, and the removal still has the descriptors it needs.
    expect_launch_failure(result);
    EXPECT_TRUE(sandbox.tmp_contents().empty()) << result.out << result.err;
    EXPECT_TRUE(canary.intact()) << canary.state();
  }
}

TEST(LeftoverFailedLaunch, FileSizeLimit) {
  // Room for the probe (larger in a sanitizer build), not for "big".
  constexpr rlim_t limit = 512 * 1024;
  {
    Sandbox sandbox;
    EntryStream stream = probe_first();
    stream.file("big", std::string(4 << 20, 'b'));
    RunOptions options;
    options.arguments = {"exit", "0"};
    options.before_exec = [] { set_limit(RLIMIT_FSIZE, limit); };
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(stream), "big"), options);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(std::regex_match(result.err, std::regex("Error, couldn't unpack file to target path '" + sandbox.tmp +
                                                        "/onefile_[^/]+/big'\\.: File too large\n")))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
  // A payload that fits: the program starts with SIGXFSZ as the launcher
  // did, whatever the launcher did with it meanwhile.
  ASSERT_LT(probe_program().size(), limit);
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    Sandbox sandbox;
    const std::string report_path = sandbox.scratch / "report";
    RunOptions options;
    options.arguments = {"report", report_path};
    options.start_signals = harness::StartSignals{{}, ignored ? std::vector<int>{SIGXFSZ} : std::vector<int>{}};
    options.before_exec = [] { set_limit(RLIMIT_FSIZE, limit); };
    RunResult result = sandbox.launch(probe_launcher(), options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::map<std::string, std::string> report = harness::read_report(report_path);
    EXPECT_EQ(std::strtoull(report["SigIgn"].c_str(), nullptr, 16),
              harness::mask_of(ignored ? std::vector<int>{SIGXFSZ} : std::vector<int>{}))
        << report["SigIgn"];
    EXPECT_EQ(std::strtoull(report["SigBlk"].c_str(), nullptr, 16), 0u) << report["SigBlk"];
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

TEST(LeftoverFailedLaunch, FullFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    std::string label;
    std::string mount_options;
    EntryStream stream;
  };
  EntryStream many_directories = probe_first();
  for (int i = 0; i < 40; i++) {
    // Joined to an lvalue: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // "literal" + std::to_string(...), which inserts into the temporary.
    const std::string number = std::to_string(i);
    many_directories.file("d" + number + "/e/f", "x");
  }
  const std::vector<Case> cases = {
      {"no space left", "size=1m,mode=0700",
       probe_first().file("a/first", "1").file("a/huge", std::string(4 << 20, '\0')).file("a/last", "2")},
      {"no inodes left", "size=1m,nr_inodes=32,mode=0700", many_directories},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    const std::string small = sandbox.scratch / "small";
    fs::create_directories(small);
    if (mount("morvax-test", small.c_str(), "tmpfs", 0, c.mount_options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    Release release(sandbox.scratch.path());
    RunOptions options;
    options.arguments = {"exit", "0"};
    options.env["TMPDIR"] = small;
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(c.stream)), options);
    expect_launch_failure(result);
    EXPECT_TRUE(names_below(small).empty());
  }
}

// A frame cut short after its first entries: decoding fails once some of
// them are unpacked, and the message goes to standard output.
std::string truncated_block() {
  EntryStream stream = probe_first();
  const std::string noise = harness::noise(64 * 1024, 12345);
  for (int i = 0; i < 8; i++) stream.file("data/" + std::to_string(i), noise + std::to_string(i));
  std::string frame = harness::compress_frame(stream.terminated());
  return harness::make_block(frame.substr(0, frame.size() * 2 / 3));
}

TEST(LeftoverFailedLaunch, ClosedStandardOutput) {
  harness::ScratchDirectory build;
  const std::string launcher = harness::build_launcher(truncated_block(), build.path(), "app", {"--no-verify"});
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard output a pipe without reader" : "standard output open");
    Sandbox sandbox;
    RunOptions options;
    options.arguments = {"exit", "0"};
    if (closed) {
      options.before_exec = [] {
        int ends[2];
        if (pipe(ends) != 0) _exit(124);
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
      };
    }
    RunResult result = sandbox.launch(launcher, options);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, closed ? "" : "Error, couldn't decode attached data.\n");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

TEST(LeftoverFailedLaunch, UmaskRemovingEveryPermission) {
  EntryStream stream = probe_first();
  stream.file("lib/sub/data", "d").file("lib/tool", "t", executable);
  for (bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
    Sandbox sandbox;
    if (as_nobody) share_with_nobody(sandbox);
    // Owned by whoever launches: a removal that made its way through the
    // link could change it.
    Canary canary(sandbox.scratch / "canary", as_nobody ? nobody : 0, 0555);
    EntryStream with_link = stream;
    with_link.link("lib/to-canary", canary.root);
    RunOptions options;
    options.arguments = {"exit", "0"};
    options.umask = 0777;
    if (as_nobody) options.before_exec = become_nobody;
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(with_link)), options);
    ASSERT_NE(result.status, 125) << "cannot become nobody";
    // Root may write where the umask left no permission, so its launch
    // runs; another user's cannot make its directory, and fails.
    if (as_nobody) {
      expect_launch_failure(result);
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out + result.err, "");
    }
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    EXPECT_TRUE(canary.intact()) << canary.state();
  }
}

// ---------------------------------------------------------------------------
// Failures before the launch unpacks anything create nothing.

TEST(LeftoverStart, TmpdirTooLongForTheTemplate) {
  Sandbox sandbox;
  std::string tmpdir = sandbox.tmp + "/missing/";
  tmpdir += std::string(5000 - tmpdir.size(), 'x');
  RunOptions options;
  options.arguments = {"exit", "0"};
  options.env["TMPDIR"] = tmpdir;
  options.before_exec = [] { set_limit(RLIMIT_CORE, 0); };
  RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(probe_first())), options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(
      result.err,
      "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.: the expanded path is longer "
      "than 4095 bytes\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// A mount namespace of the launcher's own without /proc, so that it cannot
// read "/proc/self/exe"; its mounts are made private first, so nothing of
// this reaches another process.
void without_proc() {
  set_limit(RLIMIT_CORE, 0);
  if (unshare(CLONE_NEWNS) != 0) _exit(125);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
  if (umount2("/proc", MNT_DETACH) != 0) _exit(125);
}

TEST(LeftoverStart, OwnPathUnreadable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs /proc to start";
#endif
  Sandbox sandbox;
  RunOptions options;
  options.arguments = {"exit", "0"};
  // Missing ancestors: a launch that created anything would leave them.
  options.env["TMPDIR"] = sandbox.tmp + "/missing/deeper";
  options.before_exec = without_proc;
  RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(probe_first())), options);
  if (result.status == 125) GTEST_SKIP() << "no mount namespace for this test";
  EXPECT_EQ(result.status, 2);
  const std::regex refusal(
      "Error, couldn't read '/proc/self/exe' \\(a launcher needs /proc: in a chroot or container, mount it with "
      "'mount -t proc proc /proc'\\): [^\n]+\n");
  EXPECT_TRUE(std::regex_match(result.err, refusal)) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// ---------------------------------------------------------------------------
// TMPDIR values.

TEST(LeftoverTmpdir, EmptyMeansUnset) {
  Sandbox sandbox;
  const std::string launcher = sandbox.launcher(harness::block_of(probe_first()));
  const std::string report_path = sandbox.scratch / "report";
  RunOptions options;
  options.arguments = {"report", report_path};
  options.env["TMPDIR"] = "";
  RunResult result = harness::run(launcher, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out + result.err, "");
  const std::string exe = harness::read_report(report_path)["exe"];
  EXPECT_TRUE(std::regex_match(exe, std::regex("/tmp/" + target_name + "/app"))) << exe;
  if (!exe.empty()) {
    EXPECT_FALSE(harness::exists(fs::path(exe).parent_path()));
  }
}

TEST(LeftoverTmpdir, MissingAncestorsAreCreatedPrivate) {
  struct Case {
    int levels;
    rlim_t stack;  // 0: as inherited
  };
  const std::vector<Case> cases = {{3, 0}, {1500, 256 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels");
    Sandbox sandbox;
    std::string tmpdir = sandbox.tmp;
    for (int level = 0; level < c.levels; level++) tmpdir += "/d";
    ASSERT_LT(tmpdir.size() + 64, 4095u);
    RunOptions options;
    options.arguments = {"exit", "4"};
    options.env["TMPDIR"] = tmpdir;
    if (c.stack != 0) {
      rlim_t stack = c.stack;
      options.before_exec = [stack] { set_limit(RLIMIT_STACK, stack); };
    }
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(probe_first())), options);
    EXPECT_EQ(result.status, 4) << result.out << result.err;
    EXPECT_EQ(result.out + result.err, "");
    // Every created ancestor is a directory of mode 0700, and the last one
    // is empty again.
    int created = 0;
    for (std::string path = sandbox.tmp + "/d"; path.size() <= tmpdir.size(); path += "/d") {
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) break;
      EXPECT_TRUE(S_ISDIR(status.st_mode)) << path;
      EXPECT_EQ(status.st_mode & 07777, 0700u) << path;
      if ((status.st_mode & 07777) != 0700u) break;
      created++;
    }
    EXPECT_EQ(created, c.levels);
    if (created == c.levels) {
      EXPECT_TRUE(names_below(tmpdir).empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Names from the payload in messages.

// text with every "\xNN" in lower case, so that either case compares.
std::string lower_hex_escapes(std::string text) {
  for (size_t at = text.find("\\x"); at != std::string::npos && at + 3 < text.size(); at = text.find("\\x", at + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(text[at + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[at + 3]))) {
      text[at + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
      text[at + 3] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 3])));
    }
  }
  return text;
}

TEST(LeftoverMessages, UnprintableBytesOfNamesAreEscaped) {
  // One scratch directory for the canary and the launchers, a fresh TMPDIR
  // for each launch.
  Sandbox sandbox;
  Canary canary(sandbox.scratch / "canary");
  const std::string tmpdir = sandbox.scratch / "launches";
  const std::string escape_name = "bad\x1b[31m\nnam\xc3\xa9/../x";
  const std::string title_name = "f\x1b]0;t\x07";
  const std::string delete_name = "l\x7f";
  struct Case {
    std::string label;
    EntryStream stream;
    bool on_stdout;
    std::string expected;  // a regular expression
  };
  const std::string directory = regex_quote(tmpdir) + "/" + target_name;
  const std::vector<Case> cases = {
      {"refused name", probe_first().file(escape_name, "x"), true,
       regex_quote("Error, entry name 'bad\\x1b[31m\\x0anam\\xc3\\xa9/../x' is not a path inside the target "
                   "directory.\n")},
      {"file below a file", probe_first().file(title_name, "a file").file(title_name + "/below\r", ""), false,
       regex_quote("Error, failed to open '") + directory +
           regex_quote("/f\\x1b]0;t\\x07/below\\x0d' for writing.: Not a directory\n")},
      {"through a link", probe_first().link(delete_name, canary.root).file(delete_name + "/new\t", "x"), true,
       regex_quote("Error, entry 'l\\x7f/new\\x09' passes through a symbolic link.\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmpdir);
    fs::create_directory(tmpdir);
    RunOptions options;
    options.arguments = {"exit", "0"};
    options.env["TMPDIR"] = tmpdir;
    RunResult result = sandbox.launch(sandbox.launcher(harness::block_of(c.stream), "app", {"--no-verify"}), options);
    EXPECT_EQ(result.status, 2);
    const std::string& message = c.on_stdout ? result.out : result.err;
    EXPECT_EQ(c.on_stdout ? result.err : result.out, "");
    EXPECT_TRUE(one_printable_line(message)) << message;
    EXPECT_TRUE(std::regex_match(lower_hex_escapes(message), std::regex(c.expected))) << message;
    EXPECT_TRUE(names_below(tmpdir).empty());
    EXPECT_TRUE(canary.intact());
  }
}

// ---------------------------------------------------------------------------
// Directories of launches that died.

// A launch whose program waits for a signal, in TMPDIR tmp: the probe
// launcher's, or launcher's started with options, whose directory appears
// in place (tmp by default).
struct RunningLaunch {
  std::string record;
  std::unique_ptr<harness::Process> process;
  pid_t program = 0;
  std::string directory;

  RunningLaunch(const std::string& tmp, const std::string& record_path, const std::string& launcher = probe_launcher(),
                RunOptions options = {}, std::string place = "")
      : record(record_path) {
    if (place.empty()) place = tmp;
    const std::vector<std::string> before = harness::names_in(place);
    options.arguments = {"trap", record, "6", "0"};
    options.env["TMPDIR"] = tmp;
    process = std::make_unique<harness::Process>(launcher, options);
    if (!wait_for_file(record + ".ready")) throw std::runtime_error("the program did not start");
    program = std::atoi(harness::read_file(record + ".ready").c_str());
    std::vector<std::string> names;
    for (const std::string& name : harness::names_in(place)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) names.push_back(name);
    }
    if (names.size() != 1) throw std::runtime_error("not one target directory");
    directory = place + "/" + names[0];
  }
};

// The directory of a launch killed with SIGKILL while its program ran,
// the program killed after it: what a crash leaves.
std::string killed_launch(const std::string& tmp, const std::string& record,
                          const std::string& launcher = probe_launcher(), const RunOptions& options = {},
                          const std::string& place = "") {
  // The orphaned program comes to this process, which reaps it: once it is
  // gone, nothing of it holds the directory any more.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  RunningLaunch launch(tmp, record, launcher, options, place);
  launch.process->signal(SIGKILL);
  kill(launch.program, SIGKILL);
  RunResult result = launch.process->wait();
  waitpid(launch.program, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (result.status != 128 + SIGKILL) throw std::runtime_error("the launcher was not killed");
  return launch.directory;
}

TEST(LeftoverSweep, LaterLaunchRemovesOnlyStaleDirectoriesOfItsOwn) {
  const std::string good_name = "onefile_4242_123456_Ab-_9zZ0Kq1";
  struct Case {
    std::string label;
    bool removed;
    // Makes the candidates in tmp (canary outside it) and returns them;
    // descriptors it keeps open go to held.
    std::function<std::vector<std::string>(const Sandbox&, const Canary&, std::vector<int>& held)> make;
  };
  const std::vector<Case> cases = {
      {"killed launch", true,
       [](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::string directory = killed_launch(s.tmp, s.scratch / "record");
         age(directory, 120);
         return std::vector<std::string>{directory};
       }},
      {"killed launch, still locked", false,
       [](const Sandbox& s, const Canary&, std::vector<int>& held) {
         std::string directory = killed_launch(s.tmp, s.scratch / "record");
         age(directory, 120);
         int lock = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (lock < 0) throw std::runtime_error("cannot open");
         held.push_back(lock);
         if (flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock");
         return std::vector<std::string>{directory};
       }},
      {"killed launch of another user", false,
       [](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::string directory = killed_launch(s.tmp, s.scratch / "record");
         if (lchown(directory.c_str(), nobody, nogroup) != 0) throw std::runtime_error("lchown");
         age(directory, 120);
         return std::vector<std::string>{directory};
       }},
      {"killed launch younger than a minute", false,
       [](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::string directory = killed_launch(s.tmp, s.scratch / "record");
         age(directory, 50);
         return std::vector<std::string>{directory};
       }},
      {"killed launch with a tree", true,
       [](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::string directory = killed_launch(s.tmp, s.scratch / "record");
         fs::create_directories(directory + "/a/b");
         harness::write_file(directory + "/a/b/file", "x");
         age(directory, 120);
         return std::vector<std::string>{directory};
       }},
      {"names off the pattern", false,
       [good_name](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::vector<std::string> paths;
         for (const std::string name :
              {"onefile_x", "onefile_4242_12345_Ab-_9zZ0Kq1", "onefile_4242_1234567_Ab-_9zZ0Kq1",
               "onefile__123456_Ab-_9zZ0Kq1", "onefile_42a2_123456_Ab-_9zZ0Kq1", "onefile_4242_123456_Ab-_9zZ0Kq",
               "onefile_4242_123456_Ab-_9zZ0Kq12", "onefile_4242_123456_Ab+_9zZ0Kq1", "onefile_4242_123456_Ab._9zZ0Kq1",
               "onefile_4242_123456_Ab-_9zZ0Kq1.old", "xonefile_4242_123456_Ab-_9zZ0Kq1",
               "Onefile_4242_123456_Ab-_9zZ0Kq1", "onefile_4242_12345a_Ab-_9zZ0Kq1"}) {
           std::string directory = s.tmp + "/" + name;
           fs::create_directories(directory);
           harness::write_file(directory + "/file", "x");
           age(directory, 120);
           paths.push_back(directory);
         }
         return paths;
       }},
      {"regular file of the pattern", false,
       [good_name](const Sandbox& s, const Canary&, std::vector<int>&) {
         std::string file = s.tmp + "/" + good_name;
         harness::write_file(file, "x");
         age(file, 120);
         return std::vector<std::string>{file};
       }},
      {"symbolic link of the pattern", false,
       [good_name](const Sandbox& s, const Canary& canary, std::vector<int>&) {
         std::string link = s.tmp + "/" + good_name;
         fs::create_directory_symlink(canary.root, link);
         age(link, 120);
         return std::vector<std::string>{link};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    Canary canary(sandbox.scratch / "canary");
    age(canary.root, 120);
    canary.before = canary.state();
    std::vector<int> held;
    std::vector<std::string> candidates = c.make(sandbox, canary, held);
    RunOptions options;
    options.arguments = {"exit", "7", "300"};
    RunResult result = sandbox.launch(probe_launcher(), options);
    for (int descriptor : held) close(descriptor);
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.out + result.err, "");
    for (const std::string& candidate : candidates) {
      EXPECT_EQ(harness::exists(candidate), !c.removed) << candidate;
    }
    std::vector<std::string> left = sandbox.tmp_contents();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    if (!c.removed) {
      for (const std::string& candidate : candidates) expected.push_back(fs::path(candidate).filename().string());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "the later launch's own directory went";
    EXPECT_TRUE(canary.intact()) << canary.state();
  }
}

// A process id no process can have (above the kernel's pid_max): a
// directory named after it is never kept for a living launch.
std::string impossible_pid(int above) {
  long pid_max = std::atol(harness::read_file("/proc/sys/kernel/pid_max").c_str());
  return std::to_string(pid_max + above);
}

// Whether directories in directory can carry a user extended attribute.
bool keeps_user_attributes(const std::string& directory) {
  const std::string probe = directory + "/attribute-probe";
  fs::create_directory(probe);
  bool kept = setxattr(probe.c_str(), "user.morvax-probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

// The process and what it starts see no extended attributes, as on a file
// system without them (tmpfs before Linux 6.6, vfat): setting or reading one
// through a descriptor fails with EOPNOTSUPP.
void without_extended_attributes() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsetxattr, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fgetxattr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// A sweep removes the directories that launches made and were killed in,
// never the user's own whose names the template could have produced, nor a
// copy of a launch's directory (cp -a keeps its attributes), nor one the
// user renamed to keep it, nor one `morvax extract` made. Where the file
// system keeps no marks, the built-in template's names are swept by name
// alone, and nothing of any other template.
TEST(LeftoverSweep, OnlyDirectoriesThatALaunchMadeAreRemoved) {
  const std::string dead = impossible_pid(1);
  const std::string other_dead = impossible_pid(2);
  const std::string third_dead = impossible_pid(3);
  const std::string fourth_dead = impossible_pid(4);
  struct Case {
    std::string label;
    std::string target_dir;  // empty: the built-in template
    bool in_home;            // the directories lie in HOME, else in TMPDIR
    bool without_marks;
    // The user's directories, of the template's names (some of process ids no
    // process can have, so that none is kept only for a living launch).
    std::vector<std::string> own;
    std::string copy;       // the name of a copy of the killed launch's directory
    std::string renamed;    // the name another killed launch's directory is renamed to
    std::string extracted;  // the name `morvax extract` of the launcher makes
    bool own_removed;
    bool killed_removed;
  };
  const std::string built_in_name = "onefile_" + dead + "_123456_AAAAAAAAAAA";
  const std::string built_in_copy = "onefile_" + other_dead + "_654321_Ab-_9zZ0Kq1";
  const std::string built_in_renamed = "onefile_" + third_dead + "_000001_kept_by_me_";
  const std::string built_in_extracted = "onefile_" + fourth_dead + "_111111_unpacked_v2";
  const std::vector<Case> cases = {
      {"{TEMP}/{PID}", "{TEMP}/{PID}", false, false, {dead, "2024"}, other_dead, third_dead, fourth_dead, false, true},
      {"{HOME}/run-{RANDOM}",
       "{HOME}/run-{RANDOM}",
       true,
       false,
       {"run-experiments"},
       "run-0123456789a",
       "run-saved_tree_",
       "run-unpacked_v2",
       false,
       true},
      {"built-in template",
       "",
       false,
       false,
       {built_in_name, "onefile_99999_123456_AAAAAAAAAAA"},
       built_in_copy,
       built_in_renamed,
       built_in_extracted,
       false,
       true},
      {"built-in template, no marks",
       "",
       false,
       true,
       {built_in_name},
       built_in_copy,
       built_in_renamed,
       built_in_extracted,
       true,
       true},
      {"{TEMP}/{PID}, no marks",
       "{TEMP}/{PID}",
       false,
       true,
       {dead},
       other_dead,
       third_dead,
       fourth_dead,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    const std::string home = sandbox.scratch / "home";
    fs::create_directory(home);
    chmod(home.c_str(), 0700);
    const std::string place = c.in_home ? home : sandbox.tmp;
    if (!c.without_marks && !keeps_user_attributes(place)) {
      std::printf("%s: skipped, the scratch directory's file system keeps no user extended attributes\n",
                  c.label.c_str());
      continue;
    }
    std::vector<std::string> options = {};
    if (!c.target_dir.empty()) options = {"--target-dir", c.target_dir};
    const std::string launcher =
        harness::build_launcher(harness::block_of(probe_first()), sandbox.scratch.path(), "app", options);
    RunOptions run;
    run.env["HOME"] = home;
    if (c.without_marks) run.before_exec = without_extended_attributes;
    const std::string killed = killed_launch(sandbox.tmp, sandbox.scratch / "record", launcher, run, place);
    // A launch's directory that the user renamed to keep it is the user's.
    const std::string kept = killed_launch(sandbox.tmp, sandbox.scratch / "record2", launcher, run, place);
    ASSERT_EQ(rename(kept.c_str(), (place + "/" + c.renamed).c_str()), 0);
    std::vector<std::string> own = {place + "/" + c.renamed, place + "/" + c.extracted};
    // The user's own unpacking of the launcher, by the launcher's reader.
    RunResult extracted = harness::morvax({"extract", launcher, own.back()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const std::string& name : c.own) {
      own.push_back(place + "/" + name);
      fs::create_directories(own.back() + "/results");
      harness::write_file(own.back() + "/results/data", "the user's");
    }
    own.push_back(place + "/" + c.copy);
    ASSERT_EQ(harness::shell("cp -a '" + killed + "' '" + own.back() + "'").status, 0);
    if (!c.without_marks) {
      char value[64];
      EXPECT_GT(getxattr(own.back().c_str(), "user.morvax", value, sizeof value), 0) << "the copy carries the mark";
    }
    for (const std::string& path : own) age(path, 120);
    age(killed, 120);

    run.arguments = {"exit", "7"};
    run.env["TMPDIR"] = sandbox.tmp;
    RunResult result = harness::run(launcher, run);
    ASSERT_NE(result.status, 125) << "cannot install the filter";
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.out + result.err, "");
    for (const std::string& path : own) {
      EXPECT_EQ(harness::exists(path), !c.own_removed) << path;
      if (!c.own_removed && harness::exists(path + "/results")) {
        EXPECT_EQ(harness::read_file(path + "/results/data"), "the user's");
      }
    }
    EXPECT_EQ(harness::exists(killed), !c.killed_removed) << killed;
    // The later launch's own directory went.
    size_t expected = own.size() - (c.own_removed ? own.size() : 0) + (c.killed_removed ? 0 : 1);
    EXPECT_EQ(harness::names_in(place).size(), expected);
  }
}

// A launch that still runs keeps its directory, however old, and removes it
// itself when it ends.
TEST(LeftoverSweep, RunningLaunchKeepsItsDirectory) {
  Sandbox sandbox;
  RunningLaunch running(sandbox.tmp, sandbox.scratch / "record");
  age(running.directory, 120);
  RunOptions options;
  options.arguments = {"exit", "0", "300"};
  RunResult later = sandbox.launch(probe_launcher(), options);
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out + later.err, "");
  EXPECT_TRUE(harness::exists(running.directory + "/app"));
  running.process->signal(SIGTERM);
  RunResult result = running.process->wait();
  EXPECT_EQ(result.status, 6) << result.err;
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

}  // namespace
