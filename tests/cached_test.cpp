// Target directories chosen when the launcher is built: per-launch
// templates behave as the built-in one; a template without a per-launch
// placeholder is the cached mode, unpacked once, kept, and refused when what
// stands at its path is not a private directory of this user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "paths/path_template.h"
#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

// The main program reports where it runs and what it finds there.
EntryStream reporting_app(const std::string& data) {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho \"$(dirname \"$0\")\"; cat \"$(dirname \"$0\")/../data/text\"\nexit 3\n", 1);
  stream.file("data/text", data);
  return stream;
}

// Inode number and modification time of root and of everything below it.
std::map<std::string, std::pair<ino_t, int64_t>> file_identities(const std::string& root) {
  std::map<std::string, std::pair<ino_t, int64_t>> identities;
  auto record = [&](const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    identities[path] = {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
  };
  record(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) record(entry.path().string());
  return identities;
}

// Moves the modification time of root and everything below it an hour
// back: whatever writes there afterwards gives it the present time.
void age_tree(const std::string& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) harness::age(entry.path().string(), 3600);
  harness::age(root, 3600);
}

struct CachedSandbox {
  harness::ScratchDirectory scratch;
  std::string cache = scratch / "cache";
  std::string tmp = scratch / "tmp";

  CachedSandbox() { fs::create_directories(tmp); }
  std::string launcher(const EntryStream& stream, const std::string& name = "app") const {
    return harness::build_launcher(harness::block_of(stream), scratch.path(), name, {"--cached"});
  }
  RunOptions options() const {
    RunOptions options;
    options.env["XDG_CACHE_HOME"] = cache;
    options.env["TMPDIR"] = tmp;
    return options;
  }
  // The directories the cache holds for launchers, one level down (each
  // kept one has its record, a file, beside it).
  std::vector<std::string> kept() const {
    std::vector<std::string> names;
    if (!fs::exists(cache + "/morvax")) return names;
    for (const auto& entry : fs::directory_iterator(cache + "/morvax")) {
      if (!entry.is_symlink() && entry.is_regular_file()) continue;
      names.push_back(entry.path().filename());
    }
    return names;
  }
};

TEST(Cached, UnpacksOnceAndRunsFromTheKeptTree) {
  CachedSandbox sandbox;
  const std::string app = sandbox.launcher(reporting_app("first\n"));
  RunResult first = harness::run(app, sandbox.options());
  ASSERT_EQ(first.status, 3) << first.err;
  std::vector<std::string> kept = sandbox.kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("app-", 0), 0u) << kept[0];
  EXPECT_EQ(kept[0].size(), 4u + 16u) << kept[0];
  const std::string directory = sandbox.cache + "/morvax/" + kept[0];
  EXPECT_EQ(first.out, directory + "/bin\nfirst\n");
  struct stat status;
  ASSERT_EQ(stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // The second launch writes nothing in the tree: the same files,
  // untouched, and no sibling unpacked and thrown away beside them. The
  // tree's directories were touched (their change times differ from the
  // record's), so it looks each recorded name up and records the new times;
  // the third writes nothing at all.
  const std::string launchers = sandbox.cache + "/morvax";
  const std::string record = directory + ".complete";
  age_tree(launchers);
  auto before = file_identities(launchers);
  before.erase(record);
  RunResult second = harness::run(app, sandbox.options());
  EXPECT_EQ(second.status, 3) << second.err;
  EXPECT_EQ(second.out, first.out);
  auto after = file_identities(launchers);
  after.erase(record);
  EXPECT_EQ(after, before);
  EXPECT_EQ(sandbox.kept(), kept);
  EXPECT_TRUE(fs::is_empty(sandbox.tmp));
  before = file_identities(launchers);
  RunResult third_launch = harness::run(app, sandbox.options());
  EXPECT_EQ(third_launch.out, first.out);
  EXPECT_EQ(file_identities(launchers), before);

  // A rebuilt payload gets a directory of its own.
  const std::string rebuilt = sandbox.launcher(reporting_app("second\n"));
  RunResult third = harness::run(rebuilt, sandbox.options());
  EXPECT_EQ(third.status, 3) << third.err;
  EXPECT_NE(third.out, first.out);
  EXPECT_NE(third.out.find("second\n"), std::string::npos) << third.out;
  EXPECT_EQ(sandbox.kept().size(), 2u);
}

TEST(Cached, ManyFirstLaunchesAtOnceLeaveOneDirectory) {
  CachedSandbox sandbox;
  EntryStream stream = reporting_app("shared\n");
  for (int i = 0; i < 200; i++) stream.file("data/many/" + std::to_string(i), std::string(4096, 'a' + i % 26));
  const std::string app = sandbox.launcher(stream);
  // The launches overlap by construction: the test holds the turn that
  // publishing launches take (the parent itself, private to this user),
  // so every one of them unpacks its own sibling in full before any can
  // put its tree in place.
  const std::string parent = sandbox.cache + "/morvax";
  fs::create_directories(parent);
  ASSERT_EQ(chmod(sandbox.cache.c_str(), 0700), 0);
  ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
  const int turn = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(turn, 0);
  ASSERT_EQ(flock(turn, LOCK_EX), 0);
  std::vector<std::unique_ptr<harness::Process>> launches;
  for (int i = 0; i < 20; i++) launches.push_back(std::make_unique<harness::Process>(app, sandbox.options()));
  auto unpacked_siblings = [&] {
    size_t count = 0;
    for (const std::string& name : sandbox.kept()) {
      if (name.find(".partial-") != std::string::npos && harness::exists(parent + "/" + name + "/data/many/199")) {
        count++;
      }
    }
    return count;
  };
  const bool all_unpacked = harness::wait_until([&] { return unpacked_siblings() == launches.size(); });
  close(turn);
  EXPECT_TRUE(all_unpacked) << unpacked_siblings() << " of " << launches.size() << " launches unpacked at once";
  for (auto& launch : launches) {
    RunResult result = launch->wait();
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.out.find("shared\n"), std::string::npos) << result.out;
  }
  // One complete directory, no sibling of an unfinished unpacking.
  std::vector<std::string> kept = sandbox.kept();
  ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
  EXPECT_EQ(fs::directory_entry(sandbox.cache + "/morvax/" + kept[0] + "/data/many").exists(), true);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(sandbox.cache + "/morvax/" + kept[0] + "/data/many")) {
    (void)entry;
    files++;
  }
  EXPECT_EQ(files, 200u);
}

// A launch killed outright in the middle of its unpacking leaves only its
// sibling; the next launch unpacks anew and removes it.
TEST(Cached, ALaunchKilledWhileUnpackingLeavesNothingUnderTheFinalName) {
  CachedSandbox sandbox;
  EntryStream stream = reporting_app("after\n");
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 400; i++) stream.file("data/big/" + std::to_string(i), zeros);
  stream.file("data/last", "last");
  const std::string app = sandbox.launcher(stream);
  harness::Process killed(app, sandbox.options());
  // Wait for the sibling to fill, then kill the launcher mid-way.
  std::string sibling;
  harness::wait_until([&] {
    for (const std::string& name : sandbox.kept()) {
      if (name.find(".partial-") != std::string::npos &&
          harness::exists(sandbox.cache + "/morvax/" + name + "/data/big/1")) {
        sibling = name;
      }
    }
    return !sibling.empty();
  });
  ASSERT_NE(sibling, "");
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  ASSERT_FALSE(harness::exists(sandbox.cache + "/morvax/" + sibling + "/data/last")) << "unpacking ended first";
  for (const std::string& name : sandbox.kept()) EXPECT_NE(name.find(".partial-"), std::string::npos) << name;

  RunResult next = harness::run(app, sandbox.options());
  EXPECT_EQ(next.status, 3) << next.err;
  EXPECT_NE(next.out.find("after\n"), std::string::npos) << next.out;
  std::vector<std::string> kept = sandbox.kept();
  ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
  EXPECT_EQ(kept[0].find(".partial-"), std::string::npos) << kept[0];
}

TEST(Cached, WhatIsNotAPrivateDirectoryOfThisUserIsRefused) {
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const std::string& path, const std::string& outside)> make;
  };
  const Case cases[] = {
      {"a symbolic link to a directory", false,
       [](const std::string& path, const std::string& outside) { fs::create_directory_symlink(outside, path); }},
      {"a regular file", false, [](const std::string& path, const std::string&) { harness::write_file(path, ""); }},
      {"a group-writable directory", false,
       [](const std::string& path, const std::string&) {
         fs::create_directory(path);
         chmod(path.c_str(), 0770);
       }},
      {"another user's directory", true,
       [](const std::string& path, const std::string&) {
         fs::create_directory(path);
         chmod(path.c_str(), 0700);
         if (chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    CachedSandbox sandbox;
    const std::string app = sandbox.launcher(reporting_app("never\n"));
    // Where the launcher's kept directory would be: made by a first launch,
    // then replaced.
    ASSERT_EQ(harness::run(app, sandbox.options()).status, 3);
    const std::string path = sandbox.cache + "/morvax/" + sandbox.kept()[0];
    fs::remove_all(path);
    const std::string outside = sandbox.scratch / "outside";
    fs::create_directories(outside + "/bin");
    harness::write_file(outside + "/bin/app", "#!/bin/sh\necho ran from outside\n", 0755);
    c.make(path, outside);
    RunResult result = harness::run(app, sandbox.options());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, cached directory '" + path + "' is not a private directory of this user.\n");
    EXPECT_TRUE(harness::exists(path));
    EXPECT_EQ(harness::read_file(outside + "/bin/app"), "#!/bin/sh\necho ran from outside\n");
  }
}

TEST(Cached, MissingParentsAreMadePrivate) {
  CachedSandbox sandbox;
  const std::string app = harness::build_launcher(harness::block_of(reporting_app("deep\n")), sandbox.scratch.path(),
                                                  "app", {"--target-dir", sandbox.scratch / "a/b/c/kept"});
  RunResult result = harness::run(app, sandbox.options());
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out, sandbox.scratch / "a/b/c/kept/bin" + "\ndeep\n");
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat status;
    ASSERT_EQ(stat((sandbox.scratch / level).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
  }
}

// A per-launch template of one's own: a fresh directory, removed after.
TEST(Cached, APerLaunchTemplateBehavesAsTheBuiltInOne) {
  CachedSandbox sandbox;
  const std::string app = harness::build_launcher(harness::block_of(reporting_app("fresh\n")), sandbox.scratch.path(),
                                                  "app", {"--target-dir", "{TEMP}/mine-{pid}-{RANDOM}"});
  RunResult result = harness::run(app, sandbox.options());
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out.rfind(sandbox.tmp + "/mine-", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("fresh\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(sandbox.tmp));
  EXPECT_FALSE(fs::exists(sandbox.cache));
}

// A template the launcher could not expand is a wrong command line: the
// message says what is wrong with it and which placeholders there are.
TEST(Cached, TemplatesThatCannotBeExpandedAreRefusedWhenBuilding) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_app("x")));
  struct Case {
    const char* bad;
    const char* reason;
  } cases[] = {
      {"{TEMP}/x{NOPE}", "unknown placeholder {NOPE}"},
      {"{TEMP}/open{PID", "the brace at character 12 is not closed"},
      {"{}/x", "unknown placeholder {}"},
      {"{TE{MP}}", "unknown placeholder {TE{MP}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    harness::RunOptions options;
    options.arguments = {"build", scratch / "app.payload", "-o", scratch / "app", "--target-dir", c.bad};
    RunResult result = harness::run(harness::morvax_executable(), options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, std::string("morvax: error: --target-dir '") + c.bad + "': " + c.reason +
                              "; the placeholders are {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM}, {PROGRAM_BASE}, "
                              "{PROGRAM_DIR}, {PID}, {TIME}, {TIME_US}, {RANDOM} (in any case) (see 'morvax help "
                              "build')\n");
    EXPECT_FALSE(harness::exists(scratch / "app"));
  }
}

// A per-launch placeholder above the last component names a fresh
// directory per launch that no launch removes (a launch removes its own
// directory alone): such templates are a wrong command line.
TEST(Cached, PerLaunchPlaceholdersOnlyInTheLastComponent) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_app("x")));
  struct Case {
    const char* text;
    const char* placeholder;  // the one named, null when the template is taken
  } cases[] = {
      {"{TEMP}/{RANDOM}/app", "{RANDOM}"},       {"{TEMP}/run-{PID}/{RANDOM}", "{PID}"},
      {"{HOME}/a/{time}/b/{TIME_US}", "{time}"}, {"{TEMP}/{RANDOM}/", "{RANDOM}"},
      {"{TEMP}/a/b/{RANDOM}", nullptr},          {"{PROGRAM_DIR}/x/run-{pid}-{RANDOM}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* command : {"build", "onefile"}) {
      SCOPED_TRACE(command);
      fs::remove(scratch / "app");
      std::vector<std::string> arguments = {command,         scratch / "app.payload", "-o",
                                            scratch / "app", "--target-dir",          c.text};
      if (std::string(command) == "onefile") {
        fs::create_directories(scratch / "tree");
        harness::write_file(scratch / "tree/run", "#!/bin/sh\n", 0755);
        arguments[1] = scratch / "tree";
      }
      RunResult result = harness::morvax(arguments);
      if (c.placeholder == nullptr) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(harness::exists(scratch / "app"));
        continue;
      }
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, std::string("morvax: error: --target-dir '") + c.text + "': " + c.placeholder +
                                " lies above its last component, where a launch would leave a directory per launch "
                                "behind; {PID}, {TIME}, {TIME_US} and {RANDOM} may stand only in the last one (see "
                                "'morvax help " +
                                command + "')\n");
      EXPECT_FALSE(harness::exists(scratch / "app"));
    }
  }
}

// Names other than the built-in template's could be the user's own: where
// the file system keeps no marks, the directories of launches killed
// outright then stay, and the build says so in one line; so it does for a
// last component whose names no sweep can tell.
TEST(Cached, BuildWarnsWhereLeftoversCanBeToldOnlyByTheirMark) {
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_app("x")));
  enum Warning { none, without_marks, never_swept };
  struct Case {
    std::vector<std::string> options;
    Warning warning;
  } cases[] = {
      {{}, none},
      {{"--target-dir", "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"}, none},
      {{"--target-dir", "{HOME}/x/onefile_{pid}_{time_us}_{random}"}, none},
      {{"--cached"}, none},
      {{"--target-dir", "{CACHE_DIR}/kept"}, none},
      {{"--target-dir", "{TEMP}/{PID}"}, without_marks},
      {{"--target-dir", "{HOME}/run-{RANDOM}"}, without_marks},
      {{"--target-dir", "{TEMP}/myapp_{PID}_{RANDOM}"}, without_marks},
      {{"--target-dir", "{TEMP}/Onefile_{PID}_{TIME_US}_{RANDOM}"}, without_marks},
      {{"--target-dir", "{TEMP}/{PROGRAM_BASE}-{PID}"}, never_swept},
  };
  for (const Case& c : cases) {
    const std::string shown = c.options.empty() ? "(built-in)" : c.options.back();
    SCOPED_TRACE(shown);
    fs::remove(scratch / "app");
    std::vector<std::string> arguments = {"build", scratch / "app.payload", "-o", scratch / "app"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult result = harness::morvax(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(harness::exists(scratch / "app"));
    const std::string warned = "morvax: warning: target directory template '" + shown + "': ";
    EXPECT_EQ(result.err,
              c.warning == none ? std::string()
              : c.warning == without_marks
                  ? warned +
                        "on a file system without user extended attributes (tmpfs before Linux 6.6), the directories "
                        "of launches killed outright cannot be told from the user's own there and are never removed "
                        "(only names of the built-in template are)\n"
                  : warned +
                        "its last component holds a placeholder other than {PID}, {TIME}, {TIME_US} and {RANDOM}, so "
                        "the directories of launches killed outright are never removed\n");
  }
}

// The help's --target-dir lines and the warning for a last component that
// no sweep can tell name the per-launch placeholders of the launcher's
// table, no more and no fewer: a placeholder added there is named in both.
TEST(Cached, TheHelpAndTheWarningNameThePerLaunchPlaceholdersOfTheTable) {
  std::set<std::string> per_launch;
  for (size_t i = 0; i < path_placeholder_count; i++) {
    if (path_placeholders[i].per_launch) per_launch.insert(std::string("{") + path_placeholders[i].name + "}");
  }
  ASSERT_GE(per_launch.size(), 2u);
  // The placeholders named in text between before and after.
  auto named_between = [](const std::string& text, const std::string& before, const std::string& after) {
    std::set<std::string> names;
    const size_t start = text.find(before);
    const size_t end = start == std::string::npos ? start : text.find(after, start);
    if (end == std::string::npos) return names;
    const std::string part = text.substr(start + before.size(), end - start - before.size());
    const std::regex placeholder("\\{[A-Za-z_]+\\}");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), placeholder); it != std::sregex_iterator(); ++it) {
      names.insert(it->str());
    }
    return names;
  };
  for (const char* command : {"build", "onefile"}) {
    SCOPED_TRACE(command);
    RunResult help = harness::morvax({"help", command});
    ASSERT_EQ(help.status, 0);
    const std::string joined = std::regex_replace(help.out, std::regex("\n +"), " ");
    EXPECT_EQ(named_between(joined, "a template without ", " names one directory"), per_launch) << help.out;
  }
  harness::ScratchDirectory scratch;
  harness::write_file(scratch / "app.payload", harness::block_of(reporting_app("x")));
  RunResult built = harness::morvax(
      {"build", scratch / "app.payload", "-o", scratch / "app", "--target-dir", "{TEMP}/{PROGRAM_BASE}-{PID}"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(named_between(built.err, "a placeholder other than ", ", so the directories"), per_launch) << built.err;
}

}  // namespace
