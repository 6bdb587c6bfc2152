// The cached directory as a cache: a damaged or outdated tree is unpacked
// afresh and replaced, a running program's tree is locked against cleaners,
// older builds nobody used for a month go, and so do the siblings of
// launches killed while unpacking, even when no later launch unpacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

constexpr unsigned char executable = 1;

// A main program that prints every data file it was packed with: a file
// missing shows as an error in the output. After what stream holds.
EntryStream data_app(const std::string& version, const std::string& main = "bin/app",
                     EntryStream stream = EntryStream()) {
  stream.file(main,
              "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\ncat \"$D/data/top\" \"$D/data/sub/deep\" \"$D/share/extra\" "
              "2>&1\n[ -n \"$WAIT_FOR\" ] && { : > \"$WAIT_FOR.ready\"; while [ ! -e \"$WAIT_FOR\" ]; do sleep 0.05; "
              "done; }\nexit 0\n",
              executable);
  stream.file("data/sub/deep", version + " deep\n");
  stream.file("data/top", version + " top\n");
  stream.file("share/extra", version + " extra\n");
  return stream;
}

std::string complete_output(const std::string& version) {
  return version + " top\n" + version + " deep\n" + version + " extra\n";
}

struct CacheSandbox {
  harness::ScratchDirectory scratch;
  std::string cache = scratch / "cache";
  std::string tmp = scratch / "tmp";

  CacheSandbox() { fs::create_directories(tmp); }
  // Each build in a directory of its own (builds of one name keep their
  // own files), unless told where.
  std::string launcher(const EntryStream& stream, const std::string& name = "app",
                       const std::vector<std::string>& options = {"--cached"}) {
    std::string directory = scratch / ("build" + std::to_string(++builds));
    fs::create_directories(directory);
    return harness::build_launcher(harness::block_of(stream), directory, name, options);
  }
  int builds = 0;
  RunOptions options() const {
    RunOptions options;
    options.env["XDG_CACHE_HOME"] = cache;
    options.env["TMPDIR"] = tmp;
    return options;
  }
  std::vector<std::string> names(const std::string& directory) const {
    std::vector<std::string> found;
    if (!fs::exists(directory)) return found;
    for (const auto& entry : fs::directory_iterator(directory)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  // The one kept directory of the launcher named name.
  std::string kept(const std::string& name = "app") const {
    std::string found;
    for (const std::string& entry : names(cache + "/morvax")) {
      if (entry.rfind(name + "-", 0) == 0 && entry.find('.') == std::string::npos) found = cache + "/morvax/" + entry;
    }
    return found;
  }
};

TEST(CacheLifecycle, ADamagedOrForeignTreeIsUnpackedAfresh) {
  struct Case {
    const char* what;
    // Damages the kept directory (its record beside it, its other build).
    std::function<void(const std::string& directory, const std::string& other_record)> damage;
  };
  const Case cases[] = {
      {"a data file removed", [](const std::string& d, const std::string&) { fs::remove(d + "/data/sub/deep"); }},
      {"the main program removed", [](const std::string& d, const std::string&) { fs::remove(d + "/bin/app"); }},
      {"the whole of a subdirectory removed, as an interrupted rm -rf leaves it",
       [](const std::string& d, const std::string&) { fs::remove_all(d + "/share"); }},
      {"a record that names another block",
       [](const std::string& d, const std::string&) {
         std::string record = harness::read_file(d + ".complete");
         record[8] = static_cast<char>(record[8] ^ 0x5a);
         harness::write_file(d + ".complete", record, 0600);
       }},
      {"a record of an earlier format",
       [](const std::string& d, const std::string&) {
         std::string record = harness::read_file(d + ".complete");
         record[7] = '2';
         harness::write_file(d + ".complete", record, 0600);
       }},
      {"a data file removed where a file of another name was added",
       [](const std::string& d, const std::string&) {
         fs::remove(d + "/data/sub/deep");
         harness::write_file(d + "/data/sub/other", "");
       }},
      {"a data directory replaced by a file of its name",
       [](const std::string& d, const std::string&) {
         fs::remove_all(d + "/data/sub");
         harness::write_file(d + "/data/sub", "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheSandbox sandbox;
    const std::string app = sandbox.launcher(data_app("one"));
    // Another build of another name, for a record of another block.
    const std::string other = sandbox.launcher(data_app("other"), "other");
    ASSERT_EQ(harness::run(other, sandbox.options()).status, 0);
    RunResult first = harness::run(app, sandbox.options());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out, complete_output("one"));
    const std::string directory = sandbox.kept();
    ASSERT_NE(directory, "");
    c.damage(directory, sandbox.kept("other") + ".complete");

    RunResult next = harness::run(app, sandbox.options());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, complete_output("one"));
    EXPECT_EQ(next.err, "");
    // Replaced in place: one directory and its record, no sibling left.
    EXPECT_EQ(sandbox.kept(), directory);
    std::vector<std::string> expected = {fs::path(directory).filename().string(),
                                         fs::path(directory).filename().string() + ".complete",
                                         fs::path(sandbox.kept("other")).filename().string(),
                                         fs::path(sandbox.kept("other")).filename().string() + ".complete"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sandbox.names(sandbox.cache + "/morvax"), expected);
    // And a complete tree is used as it is from then on.
    struct stat before;
    ASSERT_EQ(stat((directory + "/data/top").c_str(), &before), 0);
    EXPECT_EQ(harness::run(app, sandbox.options()).out, complete_output("one"));
    struct stat after;
    ASSERT_EQ(stat((directory + "/data/top").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

// A record cut short or with a byte changed anywhere after the name of
// its tree: the launch reads it as not matching, or as matching where the
// change does not matter, and runs the complete tree either way. (Damage
// to the name itself is refused: ADirectoryNoLaunchMadeIsRefusedAndKept.)
TEST(CacheLifecycle, ADamagedRecordNeverStopsALaunch) {
  CacheSandbox sandbox;
  const std::string app = sandbox.launcher(data_app("one"));
  ASSERT_EQ(harness::run(app, sandbox.options()).status, 0);
  const std::string record = sandbox.kept() + ".complete";
  const size_t size = harness::read_file(record).size();
  ASSERT_GT(size, 64u);
  // Each damage applies to the record as the last launch left it: one that
  // unpacked afresh names a new tree.
  std::vector<std::function<std::string(const std::string&)>> damages;
  for (size_t length : {size_t{48}, size_t{56}, size_t{73}, size / 2, size - 1}) {
    damages.push_back([length](const std::string& whole) { return whole.substr(0, length); });
  }
  for (size_t at : {size_t{9}, size_t{49}, size_t{64}, size_t{68}, size_t{70}, size / 2, size - 2}) {
    damages.push_back([at](const std::string& whole) {
      std::string flipped = whole;
      flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
      return flipped;
    });
  }
  damages.push_back([](const std::string& whole) { return whole + std::string(100, '\xff'); });
  for (size_t i = 0; i < damages.size(); i++) {
    SCOPED_TRACE(i);
    harness::write_file(record, damages[i](harness::read_file(record)), 0600);
    RunResult result = harness::run(app, sandbox.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, complete_output("one"));
    EXPECT_EQ(result.err, "");
  }
}

// A program that writes into its own tree (Python's bytecode caches, a
// log) keeps its tree and what it wrote: only what the unpacking made must
// still be there.
TEST(CacheLifecycle, FilesTheProgramAddsKeepTheTree) {
  CacheSandbox sandbox;
  // The writer is the main program (the first entry), and runs the app.
  EntryStream writer;
  writer.file("bin/writer",
              "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\nmkdir -p \"$D/data/__pycache__\" && "
              "echo $$ >> \"$D/data/__pycache__/top.pyc\" && echo $$ >> \"$D/log\" && touch \"$D/data\"\n"
              "ls \"$D/data/__pycache__\"\nexec \"$D/bin/app\"\n",
              executable);
  const EntryStream stream = data_app("one", "bin/app", writer);
  const std::string app = sandbox.launcher(stream);
  RunResult first = harness::run(app, sandbox.options());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string directory = sandbox.kept();
  struct stat before;
  ASSERT_EQ(stat((directory + "/data/top").c_str(), &before), 0);
  for (int launch = 0; launch < 2; launch++) {
    RunResult next = harness::run(app, sandbox.options());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "top.pyc\n" + complete_output("one"));
    struct stat after;
    ASSERT_EQ(stat((directory + "/data/top").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "unpacked again at launch " << launch + 2;
  }
  EXPECT_EQ(harness::lines_of(harness::read_file(directory + "/log")).size(), 3u);
}

// A --target-dir without a digest names the same directory for every build.
TEST(CacheLifecycle, AFixedDirectoryRebuiltRunsTheNewContent) {
  CacheSandbox sandbox;
  const std::vector<std::string> fixed = {"--target-dir", "{CACHE_DIR}/myapp"};
  const std::string first = sandbox.launcher(data_app("one"), "myapp", fixed);
  EXPECT_EQ(harness::run(first, sandbox.options()).out, complete_output("one"));
  EXPECT_EQ(harness::run(first, sandbox.options()).out, complete_output("one"));
  // The rebuild changes the content and the main program's name.
  const std::string second = sandbox.launcher(data_app("two", "bin/renamed"), "myapp", fixed);
  RunResult rebuilt = harness::run(second, sandbox.options());
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, complete_output("two"));
  EXPECT_EQ(rebuilt.err, "");
  EXPECT_FALSE(harness::exists(sandbox.cache + "/myapp/bin/app"));
  EXPECT_EQ(sandbox.names(sandbox.cache), (std::vector<std::string>{"myapp", "myapp.complete"}));
  EXPECT_EQ(harness::run(second, sandbox.options()).out, complete_output("two"));
}

// systemd-tmpfiles skips directories that hold a lock: a running cached
// program's tree is locked, whatever its files' ages.
TEST(CacheLifecycle, ACleanerLeavesARunningProgramsTreeAlone) {
  const char* cleaner = "/usr/bin/systemd-tmpfiles";
  if (access(cleaner, X_OK) != 0) GTEST_SKIP() << "systemd-tmpfiles (Debian's systemd package) is not installed";
  CacheSandbox sandbox;
  const std::string parent = sandbox.scratch / "kept-here";
  fs::create_directories(parent + "/plain");
  harness::write_file(parent + "/plain/old", "old\n");
  const std::string app = sandbox.launcher(data_app("one"), "app", {"--target-dir", parent + "/app"});
  ASSERT_EQ(harness::run(app, sandbox.options()).status, 0);
  const std::string before = harness::tree_listing(parent + "/app");

  RunOptions options = sandbox.options();
  const std::string go = sandbox.scratch / "go";
  options.env["WAIT_FOR"] = go;
  harness::Process running(app, options);
  ASSERT_TRUE(harness::wait_for_file(go + ".ready"));
  // Everything there was last changed an hour ago, well past the
  // cleaner's age of a minute, which it reads from the modification times
  // alone (a change time cannot be set back).
  for (const auto& entry : fs::recursive_directory_iterator(parent)) harness::age(entry.path().string(), 3600);
  const std::string config = sandbox.scratch / "clean.conf";
  harness::write_file(config, "e " + parent + " - - - mM:1m\n");
  RunResult cleaned = harness::shell(std::string(cleaner) + " --clean '" + config + "' 2>&1");
  EXPECT_EQ(cleaned.status, 0) << cleaned.out;
  EXPECT_FALSE(harness::exists(parent + "/plain/old")) << "the cleaner removed nothing at all";
  EXPECT_EQ(harness::tree_listing(parent + "/app"), before);
  harness::write_file(go, "");
  RunResult result = running.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, complete_output("one"));
}

TEST(CacheLifecycle, BuildWarnsOfACachedDirectoryUnderTemp) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(data_app("one")));
  struct Case {
    const char* target;
    bool warned;
  };
  for (const Case& c : {Case{"{TEMP}/kept", true}, Case{"{temp}/x/kept", true}, Case{"{CACHE_DIR}/kept", false},
                        Case{"{TEMP}/fresh_{PID}", false}}) {
    SCOPED_TRACE(c.target);
    RunResult result =
        harness::morvax({"build", scratch / "app.payload", "-o", scratch / "app", "--target-dir", c.target});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("morvax: warning: cached directory '") != std::string::npos, c.warned) << result.err;
  }
  RunResult cached = harness::morvax({"build", scratch / "app.payload", "-o", scratch / "app", "--cached"});
  EXPECT_EQ(cached.err, "");
}

TEST(CacheLifecycle, OlderBuildsUnusedForAMonthGo) {
  CacheSandbox sandbox;
  const std::string first = sandbox.launcher(data_app("one"));
  ASSERT_EQ(harness::run(first, sandbox.options()).status, 0);
  const std::string oldest = sandbox.kept();
  const std::string second = sandbox.launcher(data_app("two"));
  ASSERT_EQ(harness::run(second, sandbox.options()).status, 0);
  std::string younger;
  for (const std::string& name : sandbox.names(sandbox.cache + "/morvax")) {
    std::string path = sandbox.cache + "/morvax/" + name;
    if (name.find('.') == std::string::npos && path != oldest) younger = path;
  }
  ASSERT_NE(younger, "");
  // Another launcher's directory of the same age, and one of this name
  // that no build of it could have made.
  const std::string foreign = sandbox.cache + "/morvax/application-0123456789abcdef";
  const std::string unlike = sandbox.cache + "/morvax/app-not-a-digest";
  fs::create_directories(foreign + "/x");
  fs::create_directories(unlike + "/x");
  for (const std::string& path : {oldest, oldest + ".complete", foreign, unlike}) harness::age(path, 24 * 31 * 3600);
  harness::age(younger, 24 * 29 * 3600);
  harness::age(younger + ".complete", 24 * 29 * 3600);

  const std::string third = sandbox.launcher(data_app("three"));
  RunResult result = harness::run(third, sandbox.options());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, complete_output("three"));
  EXPECT_FALSE(harness::exists(oldest));
  EXPECT_FALSE(harness::exists(oldest + ".complete"));
  EXPECT_TRUE(harness::exists(younger + "/data/top"));
  EXPECT_TRUE(harness::exists(younger + ".complete"));
  EXPECT_TRUE(harness::exists(foreign + "/x"));
  EXPECT_TRUE(harness::exists(unlike + "/x"));
  // The younger build still runs from its tree as it was.
  EXPECT_EQ(harness::run(second, sandbox.options()).out, complete_output("two"));
}

TEST(CacheLifecycle, AnOlderBuildInUseIsKept) {
  CacheSandbox sandbox;
  const std::string first = sandbox.launcher(data_app("one"));
  RunOptions options = sandbox.options();
  const std::string go = sandbox.scratch / "go";
  options.env["WAIT_FOR"] = go;
  harness::Process running(first, options);
  ASSERT_TRUE(harness::wait_for_file(go + ".ready"));
  const std::string oldest = sandbox.kept();
  harness::age(oldest, 24 * 31 * 3600);
  harness::age(oldest + ".complete", 24 * 31 * 3600);
  const std::string second = sandbox.launcher(data_app("two"));
  EXPECT_EQ(harness::run(second, sandbox.options()).out, complete_output("two"));
  EXPECT_TRUE(harness::exists(oldest + "/data/top"));
  harness::write_file(go, "");
  EXPECT_EQ(running.wait().out, complete_output("one"));
}

// One of two first launches is killed while unpacking, the other publishes:
// the killed one's sibling goes with a later launch that unpacks nothing.
TEST(CacheLifecycle, AKilledLaunchsSiblingGoesWithALaterLaunch) {
  CacheSandbox sandbox;
  EntryStream stream = data_app("one");
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 160; i++) stream.file("data/big/" + std::to_string(i), zeros);
  const std::string app = sandbox.launcher(stream);
  const std::string parent = sandbox.cache + "/morvax";
  auto sibling_with = [&](const std::string& file, const std::string& other) {
    for (const std::string& name : sandbox.names(parent)) {
      if (name.find(".partial-") != std::string::npos && name != other && harness::exists(parent + "/" + name + file)) {
        return name;
      }
    }
    return std::string();
  };
  // The first launch is stopped in the middle of its unpacking, so the
  // second finds no cached directory and unpacks beside it; the first is
  // killed once the second has begun.
  harness::Process killed(app, sandbox.options());
  std::string killed_sibling;
  ASSERT_TRUE(harness::wait_until([&] { return !(killed_sibling = sibling_with("/data/big/1", "")).empty(); }));
  killed.signal(SIGSTOP);
  harness::Process publishing(app, sandbox.options());
  ASSERT_TRUE(harness::wait_until([&] {
    for (const std::string& name : sandbox.names(parent)) {
      if (name != killed_sibling) return true;  // its sibling, or the directory it published
    }
    return false;
  }));
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  ASSERT_FALSE(harness::exists(parent + "/" + killed_sibling + "/data/last")) << "the first launch's unpacking ended";
  RunResult published = publishing.wait();
  ASSERT_EQ(published.status, 0) << published.err;
  ASSERT_TRUE(harness::exists(parent + "/" + killed_sibling)) << "the publishing launch removed it";

  // Younger than a minute it stays (it might be a launch's still at work).
  RunResult later = harness::run(app, sandbox.options());
  EXPECT_EQ(later.out, complete_output("one"));
  EXPECT_TRUE(harness::exists(parent + "/" + killed_sibling));
  harness::age(parent + "/" + killed_sibling, 120);
  later = harness::run(app, sandbox.options());
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out, complete_output("one"));
  EXPECT_FALSE(harness::exists(parent + "/" + killed_sibling));
  const std::string directory = sandbox.kept();
  std::vector<std::string> expected = {fs::path(directory).filename().string(),
                                       fs::path(directory).filename().string() + ".complete"};
  EXPECT_EQ(sandbox.names(parent), expected);

  // Launches after a clean sweep read no listing until the parent changes;
  // a sibling that appears then (a launch killed later, here one left as
  // such a launch leaves it, under the name of a process that is gone) is
  // still found.
  for (int launch = 0; launch < 2; launch++) EXPECT_EQ(harness::run(app, sandbox.options()).status, 0);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string planted = directory + ".partial-" + std::to_string(gone) + "_AAAAAAAAAAA";
  fs::create_directories(planted + "/data");
  harness::age(planted + "/data", 120);
  harness::age(planted, 120);
  // The record last marked two days ago: this launch marks its use too,
  // which must not hide the change of the parent.
  harness::age(directory + ".complete", 48 * 3600);
  EXPECT_EQ(harness::run(app, sandbox.options()).status, 0);
  EXPECT_FALSE(harness::exists(planted));
}

// A launch that finds the directory incomplete while another launch runs
// from it replaces it, and the running program keeps its tree.
TEST(CacheLifecycle, AReplacedTreeStaysWhileALaunchRunsFromIt) {
  CacheSandbox sandbox;
  const std::string app = sandbox.launcher(data_app("one"));
  ASSERT_EQ(harness::run(app, sandbox.options()).status, 0);
  RunOptions options = sandbox.options();
  const std::string go = sandbox.scratch / "go";
  options.env["WAIT_FOR"] = go;
  harness::Process running(app, options);
  ASSERT_TRUE(harness::wait_for_file(go + ".ready"));
  const std::string directory = sandbox.kept();
  struct stat old_tree;
  ASSERT_EQ(stat(directory.c_str(), &old_tree), 0);
  fs::remove(directory + "/share/extra");

  RunResult next = harness::run(app, sandbox.options());
  EXPECT_EQ(next.out, complete_output("one"));
  struct stat new_tree;
  ASSERT_EQ(stat(directory.c_str(), &new_tree), 0);
  EXPECT_NE(old_tree.st_ino, new_tree.st_ino);
  // The old tree, moved aside, is still whole but for what was removed.
  bool old_found = false;
  for (const std::string& name : sandbox.names(sandbox.cache + "/morvax")) {
    struct stat status;
    std::string path = sandbox.cache + "/morvax/" + name;
    if (stat(path.c_str(), &status) == 0 && status.st_ino == old_tree.st_ino) {
      old_found = harness::exists(path + "/data/top");
    }
  }
  EXPECT_TRUE(old_found);
  harness::write_file(go, "");
  EXPECT_EQ(running.wait().status, 0);
}

}  // namespace

namespace {

// What stands at a fixed target directory without a record that names it
// (the user's own files; a directory beside another's record, or beside a
// record cut before it names anything) was not made by a launch: it is
// refused, by its name, and nothing beside it or in it changes.
TEST(CacheLifecycle, ADirectoryNoLaunchMadeIsRefusedAndKept) {
  struct Case {
    const char* what;
    // Makes what stands at target; other_record is a record of another
    // launcher's directory, app the launcher of target.
    std::function<void(const std::string& target, const std::string& other_record, const std::string& app,
                       const RunOptions& options)>
        make;
  };
  auto cut_record = [](const std::string& target, size_t length) {
    const std::string whole = harness::read_file(target + ".complete");
    harness::write_file(target + ".complete", whole.substr(0, length), 0600);
  };
  const Case cases[] = {
      {"a directory of the user's files",
       [](const std::string& target, const std::string&, const std::string&, const RunOptions&) {
         fs::create_directories(target + "/photos");
         harness::write_file(target + "/photos/wedding.jpg", "the day\n");
         chmod(target.c_str(), 0755);
       }},
      {"an empty private directory",
       [](const std::string& target, const std::string&, const std::string&, const RunOptions&) {
         fs::create_directory(target);
         chmod(target.c_str(), 0700);
       }},
      {"a directory beside a record of another directory",
       [](const std::string& target, const std::string& other, const std::string&, const RunOptions&) {
         fs::create_directories(target + "/photos");
         harness::write_file(target + "/photos/wedding.jpg", "the day\n");
         fs::copy_file(other, target + ".complete");
       }},
      {"a launch's tree whose record was removed",
       [](const std::string& target, const std::string&, const std::string& app, const RunOptions& options) {
         ASSERT_EQ(harness::run(app, options).status, 0);
         fs::remove(target + ".complete");
       }},
      {"a launch's tree whose record was cut to nothing",
       [&](const std::string& target, const std::string&, const std::string& app, const RunOptions& options) {
         ASSERT_EQ(harness::run(app, options).status, 0);
         cut_record(target, 0);
       }},
      {"a launch's tree whose record was cut before it names the tree",
       [&](const std::string& target, const std::string&, const std::string& app, const RunOptions& options) {
         ASSERT_EQ(harness::run(app, options).status, 0);
         cut_record(target, 7);
       }},
      {"a directory made where a launch's tree was, under the number the tree had",
       [](const std::string& target, const std::string&, const std::string& app, const RunOptions& options) {
         ASSERT_EQ(harness::run(app, options).status, 0);
         // As a file system that gives a gone directory's inode number to
         // the next one made: the record names the new directory's number.
         fs::remove_all(target);
         fs::create_directories(target + "/photos");
         harness::write_file(target + "/photos/wedding.jpg", "the day\n");
         struct stat made;
         ASSERT_EQ(stat(target.c_str(), &made), 0);
         std::string record = harness::read_file(target + ".complete");
         const uint64_t identity[2] = {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)};
         record.replace(16, sizeof identity, reinterpret_cast<const char*>(identity), sizeof identity);
         harness::write_file(target + ".complete", record, 0600);
       }},
      {"a launch's tree whose record's mark is damaged",
       [](const std::string& target, const std::string&, const std::string& app, const RunOptions& options) {
         ASSERT_EQ(harness::run(app, options).status, 0);
         std::string record = harness::read_file(target + ".complete");
         record[0] = static_cast<char>(record[0] ^ 0xff);
         harness::write_file(target + ".complete", record, 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheSandbox sandbox;
    const std::string home = sandbox.scratch / "home";
    struct statx birth;
    if (std::string(c.what).find("under the number") != std::string::npos &&
        (statx(AT_FDCWD, sandbox.scratch.path().c_str(), 0, STATX_BTIME, &birth) != 0 ||
         (birth.stx_mask & STATX_BTIME) == 0)) {
      continue;  // a file system without birth times tells the two apart by nothing
    }
    fs::create_directories(home);
    const std::string target = home + "/mydata";
    const std::string app = sandbox.launcher(data_app("one"), "mydata", {"--target-dir", target});
    const std::string other = sandbox.launcher(data_app("other"), "other");
    ASSERT_EQ(harness::run(other, sandbox.options()).status, 0);
    c.make(target, sandbox.kept("other") + ".complete", app, sandbox.options());
    const std::string before = harness::tree_listing(home);
    const std::string file_before =
        harness::exists(target + "/photos/wedding.jpg") ? harness::read_file(target + "/photos/wedding.jpg") : "";
    for (int launch = 0; launch < 2; launch++) {
      RunResult result = harness::run(app, sandbox.options());
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Error, cached directory '" + target +
                                "' exists and was not made by this launcher; move it away or choose another target "
                                "directory.\n");
      EXPECT_EQ(harness::tree_listing(home), before);
    }
    if (!file_before.empty()) {
      EXPECT_EQ(harness::read_file(target + "/photos/wedding.jpg"), file_before);
    }
    // Moved away, the place is the launcher's.
    fs::rename(target, home + "/moved");
    fs::remove(target + ".complete");
    RunResult result = harness::run(app, sandbox.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, complete_output("one"));
  }
}

// A tree whose record outgrows any buffer (seven directories of a thousand
// long names: about 1.4 MB of names) is checked to its last directory.
TEST(CacheLifecycle, TheRecordCoversATreeOfAnySize) {
  CacheSandbox sandbox;
  EntryStream stream = data_app("one");
  const std::string long_name(200, 'n');
  for (int directory = 0; directory < 7; directory++) {
    for (int file = 0; file < 1000; file++) {
      stream.file("many/" + std::to_string(directory) + "/" + long_name + std::to_string(file), "");
    }
  }
  const std::string app = sandbox.launcher(stream);
  ASSERT_EQ(harness::run(app, sandbox.options()).status, 0);
  const std::string directory = sandbox.kept();
  for (const char* emptied : {"many/6", "many/0", "many/4"}) {
    SCOPED_TRACE(emptied);
    for (const auto& entry : fs::directory_iterator(directory + "/" + emptied)) fs::remove(entry.path());
    RunResult next = harness::run(app, sandbox.options());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, complete_output("one"));
    EXPECT_EQ(harness::names_in(directory + "/" + emptied).size(), 1000u);
    EXPECT_EQ(sandbox.names(sandbox.cache + "/morvax"),
              (std::vector<std::string>{fs::path(directory).filename().string(),
                                        fs::path(directory).filename().string() + ".complete"}));
  }
  // Complete, it is used as it is.
  struct stat before;
  ASSERT_EQ(stat((directory + "/many/6").c_str(), &before), 0);
  EXPECT_EQ(harness::run(app, sandbox.options()).out, complete_output("one"));
  struct stat after;
  ASSERT_EQ(stat((directory + "/many/6").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A record cut anywhere after it names its tree is not taken as complete:
// with a file missing below the top, every such launch unpacks afresh.
TEST(CacheLifecycle, ARecordCutShortIsNeverTakenAsComplete) {
  CacheSandbox sandbox;
  const std::string app = sandbox.launcher(data_app("one"));
  ASSERT_EQ(harness::run(app, sandbox.options()).status, 0);
  const std::string directory = sandbox.kept();
  const std::string record = directory + ".complete";
  const size_t size = harness::read_file(record).size();
  for (size_t length = 48; length < size; length++) {
    SCOPED_TRACE(length);
    const std::string whole = harness::read_file(record);
    ASSERT_EQ(whole.size(), size);
    harness::write_file(record, whole.substr(0, length), 0600);
    fs::remove(directory + "/data/sub/deep");
    RunResult result = harness::run(app, sandbox.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, complete_output("one"));
    EXPECT_EQ(result.err, "");
  }
}

// An older build's launch killed while unpacking leaves its sibling under
// the older build's name; a newer build's launch removes it once it is a
// minute old, and nothing that is not a dead launch's leftover.
TEST(CacheLifecycle, ADeadOlderBuildsPartialTreeGoesWithANewerBuild) {
  CacheSandbox sandbox;
  EntryStream big = data_app("one");
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 160; i++) big.file("data/big/" + std::to_string(i), zeros);
  const std::string older = sandbox.launcher(big);
  const std::string newer = sandbox.launcher(data_app("two"));
  ASSERT_EQ(harness::run(newer, sandbox.options()).out, complete_output("two"));
  const std::string parent = sandbox.cache + "/morvax";
  const std::string newer_name = fs::path(sandbox.kept()).filename().string();

  harness::Process killed(older, sandbox.options());
  std::string partial;
  harness::wait_until([&] {
    for (const std::string& name : sandbox.names(parent)) {
      if (name.find(".partial-") != std::string::npos && harness::exists(parent + "/" + name + "/data/big/1")) {
        partial = name;
      }
    }
    return !partial.empty();
  });
  ASSERT_NE(partial, "");
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  ASSERT_EQ(partial.rfind("app-", 0), 0u);
  ASSERT_NE(partial.rfind(newer_name, 0), 0u);

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string stem = partial.substr(0, partial.find(".partial-"));
  struct Kept {
    const char* why;
    std::string name;
    bool aged;
  };
  std::vector<Kept> kept = {
      {"named after a live process", stem + ".partial-" + std::to_string(getpid()) + "_AAAAAAAAAAA", true},
      {"changed within the minute", stem + ".partial-" + dead + "_BBBBBBBBBBB", false},
      {"another launcher's", "application-0123456789abcdef.partial-" + dead + "_AAAAAAAAAAA", true},
      {"no digest in its name", "app-0123456789abcdeg.partial-" + dead + "_AAAAAAAAAAA", true},
      {"a short random text", "app-0123456789abcdef.partial-" + dead + "_AAAA", true},
      {"something after the random text", "app-0123456789abcdef.partial-" + dead + "_AAAAAAAAAAA.x", true},
      {"locked", "app-0123456789abcdef.partial-" + dead + "_CCCCCCCCCCC", true},
  };
  if (geteuid() == 0) kept.push_back({"another user's", "app-0123456789abcdef.partial-" + dead + "_DDDDDDDDDDD", true});
  int lock = -1;
  for (const Kept& k : kept) {
    const std::string path = parent + "/" + k.name;
    fs::create_directories(path + "/data");
    harness::write_file(path + "/data/precious", "data");
    if (std::string(k.why) == "another user's" && (chown(path.c_str(), 65534, 65534) != 0)) FAIL() << "chown";
    if (std::string(k.why) == "locked") {
      lock = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    if (k.aged) {
      harness::age(path + "/data", 120);
      harness::age(path, 120);
    }
  }
  harness::age(parent + "/" + partial, 120);

  RunResult result = harness::run(newer, sandbox.options());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, complete_output("two"));
  EXPECT_FALSE(harness::exists(parent + "/" + partial));
  for (const Kept& k : kept) EXPECT_TRUE(harness::exists(parent + "/" + k.name + "/data/precious")) << k.why;
  close(lock);
}

// A launch that cannot write its record whole (here a file size limit
// below the record's size) leaves a tree that the next launch replaces,
// never one it refuses as another's.
TEST(CacheLifecycle, ATreeWhoseRecordCouldNotBeWrittenIsReplaced) {
  CacheSandbox sandbox;
  EntryStream stream = data_app("one");
  for (int file = 0; file < 400; file++) stream.file("many/" + std::string(150, 'n') + std::to_string(file), "");
  const std::string app = sandbox.launcher(stream);
  RunOptions limited = sandbox.options();
  limited.before_exec = [] {
    struct rlimit limit = {16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  };
  (void)harness::run(app, limited);
  const std::string directory = sandbox.kept();
  ASSERT_NE(directory, "");
  ASSERT_LT(fs::file_size(directory + ".complete"), 16384u);
  struct stat before;
  ASSERT_EQ(stat(directory.c_str(), &before), 0);
  RunResult next = harness::run(app, sandbox.options());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, complete_output("one"));
  struct stat after;
  ASSERT_EQ(stat(directory.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_GT(fs::file_size(directory + ".complete"), 16384u);
  EXPECT_EQ(harness::run(app, sandbox.options()).out, complete_output("one"));
}

}  // namespace
