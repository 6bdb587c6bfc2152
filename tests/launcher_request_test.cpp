// A launcher asked what it carries, without morvax: MORVAX_LAUNCHER=list, extract:DIR
// and version, on per-launch and cached launchers, run nothing and leave
// nothing in TMPDIR or the cache; any other value is refused; the program
// of a launch never sees the variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/signal_harness.h"
#include "tests/support/test_architecture.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

// The main program writes its environment to $MORVAX_TEST_MARK: a launch
// that ran it leaves that file.
const std::string marking_program = "#!/bin/sh\nenv > \"$MORVAX_TEST_MARK\"\necho ran\n";

// A tree with a link, an empty file and names that no listing may print
// raw (a newline, an escape sequence, a backslash, a byte above ASCII).
EntryStream marking_tree() {
  EntryStream stream;
  stream.file("bin/app", marking_program, 1)
      .file("data/a.txt", "alpha\n")
      .link("data/current", "a.txt")
      .file("data/empty", "")
      .file("odd\nname\x1b[2J\\\xc3\xa9", "?");
  return stream;
}

const std::string marking_tree_listing =
    "0700 dir .\n"
    "0700 dir bin\n"
    "0745 file " +
    std::to_string(marking_program.size()) +
    " bin/app\n"
    "0700 dir data\n"
    "0644 file 6 data/a.txt\n"
    "link data/current -> a.txt\n"
    "0644 file 0 data/empty\n"
    "0644 file 1 odd\nname\x1b[2J\\\xc3\xa9\n";

// How the launchers of a test are built: per launch or cached, with launch
// settings that the listing shows.
struct Kind {
  const char* label;
  std::vector<std::string> build_options;
  bool cached;
};

const std::vector<Kind> kinds = {
    {"per launch", {"--env", "A=1", "--env", "B={DIR}/x\n", "--arg", "--flag", "--argv0", "program"}, false},
    {"cached", {"--cached", "--env-prepend", "PATH={DIR}/bin", "--signals", "transparent"}, true},
};

// A scratch directory with a TMPDIR and a cache of its own, where nothing
// should appear when a launcher only answers.
struct Scene {
  harness::ScratchDirectory scratch;
  std::string tmp = scratch / "tmp";
  std::string cache = scratch / "cache";
  std::string mark = scratch / "mark";
  std::string launcher;

  explicit Scene(const Kind& kind, const EntryStream& stream = marking_tree()) {
    fs::create_directories(tmp);
    fs::create_directories(cache);
    launcher = harness::build_launcher(harness::block_of(stream), scratch.path(), "app", kind.build_options);
  }
  RunOptions options(const std::string& request = "") const {
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    options.env["XDG_CACHE_HOME"] = cache;
    options.env["MORVAX_TEST_MARK"] = mark;
    if (!request.empty()) options.env["MORVAX_LAUNCHER"] = request;
    return options;
  }
  RunResult run(const std::string& request, std::vector<std::string> arguments = {}) const {
    RunOptions with = options(request);
    with.arguments = std::move(arguments);
    return harness::run(launcher, with);
  }
  // `morvax list` of the launcher, in the same environment.
  RunResult command_list() const {
    RunOptions with = options();
    with.arguments = {"list", launcher};
    return harness::run(harness::morvax_executable(), with);
  }
  // Nothing ran and nothing was made where launches make their trees.
  void expect_nothing_ran() const {
    EXPECT_FALSE(harness::exists(mark)) << "the program ran";
    EXPECT_TRUE(fs::is_empty(tmp)) << "something was left in TMPDIR";
    EXPECT_TRUE(fs::is_empty(cache)) << "something was left in the cache";
  }
};

// The command's listing less the morvax version and level that pack
// recorded beside the entry stream, which a launcher never reads.
std::string without_pack_record(const std::string& listing) {
  std::string lines = std::regex_replace(listing, std::regex("launcher (morvax_version|level): [^\n]*\n"), "");
  return std::regex_replace(lines, std::regex(", packed by morvax [^ ]+ at level [^ ,]+"), "");
}

// Line by line as the command lists it, before and after a cached launch
// has kept its tree (the kept directory's line then says it is there);
// unset, the launcher runs its program with its arguments, which never
// sees the variable (a launcher that it ran would take it for its own).
TEST(LauncherRequest, ListPrintsWhatTheCommandListsAndRunsNothing) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Scene scene(kind);
    RunResult command = scene.command_list();
    ASSERT_EQ(command.status, 0) << command.err;
    RunResult listed = scene.run("list", {"--list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out, without_pack_record(command.out));
    scene.expect_nothing_ran();

    RunResult ran = scene.run("", {"--list"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "ran\n");
    ASSERT_TRUE(harness::exists(scene.mark));
    const std::string environment = harness::read_file(scene.mark);
    EXPECT_NE(environment.find("MORVAX_TEST_MARK="), std::string::npos);
    EXPECT_EQ(environment.find("MORVAX_LAUNCHER"), std::string::npos) << environment;
    fs::remove(scene.mark);
    if (!kind.cached) continue;
    command = scene.command_list();
    EXPECT_NE(command.out.find(" (there)\nlauncher kept_dir_present: yes\n"), std::string::npos) << command.out;
    listed = scene.run("list");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, without_pack_record(command.out));
    EXPECT_FALSE(harness::exists(scene.mark)) << "the program ran";
  }
}

// A tree packed by the command carries its files' times, which the
// launcher's listing leaves out: its lines are the command's without the
// time column. The summary line's ratio is printed as the command prints
// it, whatever it is.
TEST(LauncherRequest, ListOfAPackedTreeHasTheCommandsLinesWithoutTheTimes) {
  harness::ScratchDirectory scratch;
  const std::string root = scratch / "tree";
  fs::create_directories(root + "/lib");
  harness::write_file(root + "/app", marking_program, 0755);
  harness::write_file(root + "/lib/data", harness::noise(20000, 7) + std::string(30000, 'z'));
  fs::create_symlink("data", root + "/lib/current");
  const std::string launcher = scratch / "app";
  std::vector<std::string> onefile = {"onefile", root, "-o", launcher, "--main", "app"};
  for (const std::string& option : harness::architecture_options()) onefile.push_back(option);
  RunResult built = harness::morvax(onefile);
  ASSERT_EQ(built.status, 0) << built.err;
  RunResult command = harness::morvax({"list", launcher});
  ASSERT_EQ(command.status, 0) << command.err;
  const std::string without_times =
      std::regex_replace(without_pack_record(command.out),
                         std::regex("  (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{9}| {28}-)  "), "  ");
  ASSERT_NE(without_times, without_pack_record(command.out)) << "the command listed no times";

  harness::require_tested_architecture(launcher);
  RunOptions options;
  options.env["TMPDIR"] = scratch / "tmp";
  options.env["MORVAX_LAUNCHER"] = "list";
  RunResult listed = harness::run(launcher, options);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, without_times);
  EXPECT_FALSE(harness::exists(scratch / "tmp"));
}

// The version of the morvax that built the launcher, as `morvax --version`
// says it; the file need not be whole (nothing of it is read).
TEST(LauncherRequest, VersionIsTheBuildingCommandsEvenOfALauncherCutShort) {
  RunResult command = harness::morvax({"--version"});
  ASSERT_EQ(command.status, 0);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Scene scene(kind);
    RunResult version = scene.run("version", {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, command.out);
    EXPECT_EQ(version.err, "");
    scene.expect_nothing_ran();

    fs::resize_file(scene.launcher, fs::file_size(scene.launcher) - 10);
    EXPECT_EQ(scene.run("").status, 2) << "a launcher cut short ran";
    version = scene.run("version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, command.out);
    scene.expect_nothing_ran();
  }
}

// The tree as a launch unpacks it, into a new directory, absolute or
// relative to the working directory, kept; nothing runs; an empty stream
// makes an empty directory.
TEST(LauncherRequest, ExtractMakesTheTreeInANewDirectoryAndRunsNothing) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Scene scene(kind);
    RunResult extracted = scene.run("extract:" + scene.scratch / "out");
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    EXPECT_EQ(extracted.out + extracted.err, "");
    EXPECT_EQ(harness::tree_listing(scene.scratch / "out"), marking_tree_listing);
    scene.expect_nothing_ran();

    RunOptions relative = scene.options("extract:deeper/out/");
    fs::create_directories(scene.scratch / "work/deeper");
    const std::string work = scene.scratch / "work";
    relative.before_exec = [work] {
      if (chdir(work.c_str()) != 0) _exit(125);
    };
    extracted = harness::run(scene.launcher, relative);
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    EXPECT_EQ(harness::tree_listing(work + "/deeper/out"), marking_tree_listing);
    scene.expect_nothing_ran();
  }
  // A launcher of an empty stream (only a per-launch one without settings
  // can be built, and build's check refuses it: no program to run).
  Scene empty({"empty", {"--no-verify"}, false}, EntryStream());
  RunResult extracted = empty.run("extract:" + empty.scratch / "out");
  EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
  EXPECT_EQ(harness::tree_listing(empty.scratch / "out"), "0700 dir .\n");
  empty.expect_nothing_ran();
}

// Whatever stands at DIR, a link to a directory or a dangling one too, is
// left as it is and nothing is written through it; a DIR whose parent is
// missing, or a tree the unpacker refuses halfway, leaves nothing.
TEST(LauncherRequest, ExtractRefusesWhatStandsAtItsPathAndLeavesNothingWhenItFails) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Scene scene(kind);
    const std::string own = scene.scratch / "own";
    fs::create_directories(own);
    harness::write_file(own + "/keep", "mine");
    fs::create_directory_symlink(own, scene.scratch / "to-own");
    fs::create_symlink(scene.scratch / "nowhere", scene.scratch / "dangling");
    harness::write_file(scene.scratch / "file", "mine");
    for (const char* name : {"own", "to-own", "dangling", "file"}) {
      SCOPED_TRACE(name);
      const std::string path = scene.scratch / name;
      RunResult refused = scene.run("extract:" + path);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.out, "Error, target directory '" + path + "' already exists.\n");
      scene.expect_nothing_ran();
    }
    EXPECT_EQ(harness::names_below(own), std::vector<std::string>{"keep"});
    EXPECT_FALSE(harness::exists(scene.scratch / "nowhere"));
    EXPECT_EQ(harness::read_file(scene.scratch / "file"), "mine");

    RunResult missing = scene.run("extract:" + scene.scratch / "no/such/out");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "Error, failed to open '" + scene.scratch / "no/such/out" +
                               "' for writing.: No such file or directory\n");
    EXPECT_FALSE(harness::exists(scene.scratch / "no"));

    // The tree written, then an entry that would leave the directory.
    EntryStream escaping = marking_tree();
    escaping.file("../outside", "x");
    Kind unchecked = kind;
    unchecked.build_options.push_back("--no-verify");  // build refuses it
    Scene bad(unchecked, escaping);
    RunResult failed = bad.run("extract:" + bad.scratch / "out");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "Error, entry name '../outside' is not a path inside the target directory.\n");
    EXPECT_FALSE(harness::exists(bad.scratch / "out"));
    EXPECT_FALSE(harness::exists(bad.scratch / "outside"));
    bad.expect_nothing_ran();
  }
}

// Anything else is refused in one line, exit status 2, before anything
// is read or made; so is a launch whose request names nothing.
TEST(LauncherRequest, OtherValuesAreRefusedAndRunNothing) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"",
       "Error, MORVAX_LAUNCHER='' is not one of list, extract:DIR and version (unset, the launcher runs its "
       "program).\n"},
      {"LIST",
       "Error, MORVAX_LAUNCHER='LIST' is not one of list, extract:DIR and version (unset, the launcher runs "
       "its program).\n"},
      {"list ",
       "Error, MORVAX_LAUNCHER='list ' is not one of list, extract:DIR and version (unset, the launcher "
       "runs its program).\n"},
      {"run\n\x1b[2J",
       "Error, MORVAX_LAUNCHER='run\\x0a\\x1b[2J' is not one of list, extract:DIR and version "
       "(unset, the launcher runs its program).\n"},
      {"extract",
       "Error, MORVAX_LAUNCHER='extract' is not one of list, extract:DIR and version (unset, the launcher "
       "runs its program).\n"},
      {"extract:", "Error, MORVAX_LAUNCHER='extract:' names no directory to extract into.\n"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Scene scene(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      RunOptions options = scene.options();
      options.env["MORVAX_LAUNCHER"] = std::string(c.value);
      RunResult refused = harness::run(scene.launcher, options);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, c.message);
      scene.expect_nothing_ran();
    }
  }
}

// A signal stops the extraction and removes what it wrote, as it ends a
// launch that unpacks.
TEST(LauncherRequest, ASignalStopsTheExtractionAndRemovesTheDirectory) {
  harness::ScratchDirectory scratch;
  const std::string launcher = scratch / "app";
  RunResult built = harness::pack_slow_tree(scratch / "tree", "#!/bin/sh\ntouch \"$MORVAX_TEST_MARK\"\n", "onefile",
                                            launcher, harness::architecture_options());
  ASSERT_EQ(built.status, 0) << built.err;
  harness::require_tested_architecture(launcher);

  const std::string out = scratch / "out";
  RunOptions options;
  options.env["MORVAX_LAUNCHER"] = "extract:" + out;
  options.env["MORVAX_TEST_MARK"] = scratch / "mark";
  options.env["TMPDIR"] = scratch / "tmp";
  harness::Process process(launcher, options);
  ASSERT_TRUE(harness::interrupt_while_writing_zeros(process, out));
  RunResult result = process.wait();
  harness::drop_emulator_lines(&result.err);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_EQ(result.err, "Error, launch interrupted by a signal before the program started.\n");
  EXPECT_FALSE(harness::exists(out));
  EXPECT_FALSE(harness::exists(scratch / "mark"));
  EXPECT_FALSE(harness::exists(scratch / "tmp"));
}

}  // namespace
