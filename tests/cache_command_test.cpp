// `morvax cache list` and `morvax cache clean` on the trees real cached
// launchers keep: only what morvax made and nobody uses goes, whatever
// else stands beside it under names alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;
using Clock = std::chrono::steady_clock;

constexpr unsigned char executable = 1;

// A main program that prints its data files (one missing shows as an
// error in the output) and, with WAIT_FOR set, says it is ready and runs
// until that file appears.
EntryStream data_app(const std::string& version) {
  EntryStream stream;
  stream.file("bin/app",
              "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\ncat \"$D/data/top\" \"$D/data/sub/deep\" 2>&1\n"
              "[ -n \"$WAIT_FOR\" ] && { : > \"$WAIT_FOR.ready\"; while [ ! -e \"$WAIT_FOR\" ]; do sleep 0.05; "
              "done; }\nexit 0\n",
              executable);
  stream.file("data/sub/deep", version + " deep\n");
  stream.file("data/top", version + " top\n");
  return stream;
}

std::string complete_output(const std::string& version) { return version + " top\n" + version + " deep\n"; }

struct CacheSandbox {
  harness::ScratchDirectory scratch;
  std::string cache = scratch / "cache";
  std::string parent = cache + "/morvax";
  int builds = 0;

  CacheSandbox() {
    fs::create_directories(scratch / "tmp");
    fs::create_directories(scratch / "home");
  }
  std::string launcher(const EntryStream& stream, const std::string& name) {
    std::string directory = scratch / ("build" + std::to_string(++builds));
    fs::create_directories(directory);
    return harness::build_launcher(harness::block_of(stream), directory, name, {"--cached"});
  }
  // The default places all lie in the scratch directory.
  RunOptions options() const {
    RunOptions options;
    options.env["XDG_CACHE_HOME"] = cache;
    options.env["TMPDIR"] = scratch / "tmp";
    options.env["HOME"] = scratch / "home";
    return options;
  }
  RunResult morvax(std::vector<std::string> arguments) const {
    RunOptions run = options();
    run.arguments = std::move(arguments);
    return harness::run(harness::morvax_executable(), run);
  }
  // The kept directory of the launcher called name.
  std::string kept(const std::string& name) const {
    for (const std::string& entry : harness::names_in(parent)) {
      if (entry.rfind(name + "-", 0) == 0 && entry.find('.') == std::string::npos) return parent + "/" + entry;
    }
    return "";
  }
  nlohmann::json listed() const {
    RunResult result = morvax({"cache", "list", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }
};

// Name -> tree of a `cache list --json`.
std::map<std::string, nlohmann::json> by_name(const nlohmann::json& listing) {
  std::map<std::string, nlohmann::json> trees;
  for (const nlohmann::json& tree : listing.at("trees")) trees[tree.at("name").get<std::string>()] = tree;
  return trees;
}

std::set<std::string> lines_set(const std::string& text) {
  std::vector<std::string> lines = harness::lines_of(text);
  return {lines.begin(), lines.end()};
}

// Kills a launch of app while it unpacks: its partial tree stays, dead.
std::string dead_partial(const CacheSandbox& sandbox, const std::string& app) {
  harness::Process killed(app, sandbox.options());
  std::string partial;
  for (Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
       partial.empty() && Clock::now() < deadline;) {
    for (const std::string& name : harness::names_in(sandbox.parent)) {
      if (name.find(".partial-") != std::string::npos && harness::exists(sandbox.parent + "/" + name + "/data/big/1")) {
        partial = name;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  return partial;
}

TEST(CacheCommand, ListAndCleanTakeOnlyWhatMorvaxMadeAndNobodyUses) {
  CacheSandbox sandbox;
  const std::string idle = sandbox.launcher(data_app("idle"), "idle");
  const std::string busy = sandbox.launcher(data_app("busy"), "busy");
  EntryStream big = data_app("dead");
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 160; i++) big.file("data/big/" + std::to_string(i), zeros);
  const std::string dead = sandbox.launcher(big, "dead");
  ASSERT_EQ(harness::run(idle, sandbox.options()).out, complete_output("idle"));
  ASSERT_EQ(harness::run(busy, sandbox.options()).out, complete_output("busy"));
  const std::string idle_tree = sandbox.kept("idle");
  const std::string busy_tree = sandbox.kept("busy");
  const std::string partial = dead_partial(sandbox, dead);
  ASSERT_NE(partial, "");

  // Alike by name, not made so: a directory whose record is a copy of
  // another tree's, a partial tree's name without a mark, a copy of a
  // marked partial tree (its attributes with it), and another user's tree.
  const std::string record_copy = sandbox.parent + "/copy-0123456789abcdef";
  fs::copy(idle_tree, record_copy, fs::copy_options::recursive);
  fs::copy_file(idle_tree + ".complete", record_copy + ".complete");
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead_pid = std::to_string(gone);
  const std::string unmarked = sandbox.parent + "/plain-0123456789abcdef.partial-" + dead_pid + "_AAAAAAAAAAA";
  fs::create_directories(unmarked + "/data");
  harness::write_file(unmarked + "/data/precious", "data");
  const std::string marked_copy =
      sandbox.parent + "/" + partial.substr(0, partial.find(".partial-")) + ".partial-" + dead_pid + "_BBBBBBBBBBB";
  ASSERT_EQ(harness::shell("cp -a '" + sandbox.parent + "/" + partial + "' '" + marked_copy + "'").status, 0);
  std::string others_tree;
  if (geteuid() == 0) {
    const std::string other = sandbox.launcher(data_app("other"), "other");
    ASSERT_EQ(harness::run(other, sandbox.options()).out, complete_output("other"));
    others_tree = sandbox.kept("other");
    ASSERT_EQ(harness::shell("chown -R 65534:65534 '" + others_tree + "' '" + others_tree + ".complete'").status, 0);
  }

  RunOptions running_options = sandbox.options();
  const std::string go = sandbox.scratch / "go";
  running_options.env["WAIT_FOR"] = go;
  harness::Process running(busy, running_options);
  ASSERT_TRUE(harness::wait_for_file(go + ".ready"));

  const std::string idle_name = fs::path(idle_tree).filename();
  const std::string busy_name = fs::path(busy_tree).filename();
  std::map<std::string, nlohmann::json> trees = by_name(sandbox.listed());
  std::set<std::string> names;
  for (const auto& [name, tree] : trees) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{idle_name, busy_name, partial}));
  if (names.size() == 3) {
    EXPECT_EQ(trees[idle_name].at("kind"), "kept");
    EXPECT_EQ(trees[idle_name].at("in_use"), false);
    EXPECT_EQ(trees[idle_name].at("digest"), idle_name.substr(idle_name.size() - 16));
    EXPECT_EQ(trees[idle_name].at("path"), idle_tree);
    EXPECT_GT(trees[idle_name].at("size").get<double>(), 0);
    EXPECT_EQ(trees[busy_name].at("in_use"), true);
    EXPECT_EQ(trees[busy_name].at("holders"), nlohmann::json::array({running.pid()}));
    EXPECT_EQ(trees[partial].at("kind"), "partial");
    EXPECT_EQ(trees[partial].at("in_use"), false);
    EXPECT_TRUE(trees[partial].at("digest").is_null());
    // Most of the 160 MiB may not have been written yet; some has.
    EXPECT_GT(trees[partial].at("size").get<double>(), trees[idle_name].at("size").get<double>());
  }
  RunResult text = sandbox.morvax({"cache", "list"});
  EXPECT_EQ(text.status, 0) << text.err;
  for (const std::string& line : harness::lines_of(text.out)) {
    if (line.find(busy_name) != std::string::npos) {
      EXPECT_NE(line.find("in use (pid " + std::to_string(running.pid()) + ")"), std::string::npos) << line;
    }
    if (line.find(partial) != std::string::npos) {
      EXPECT_EQ(line.rfind("partial ", 0), 0u) << line;
    }
    EXPECT_EQ(line.find("copy-"), std::string::npos) << line;
    EXPECT_EQ(line.find("plain-"), std::string::npos) << line;
  }

  // The dry run says what would go and changes nothing.
  const std::vector<std::string> before = harness::names_below(sandbox.cache);
  RunResult dry = sandbox.morvax({"cache", "clean", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  std::set<std::string> said;
  for (const std::string& line : harness::lines_of(dry.out)) said.insert(line.substr(0, line.find(" (")));
  EXPECT_EQ(said, (std::set<std::string>{"would remove " + idle_tree, "would remove " + sandbox.parent + "/" + partial,
                                         "in use, kept " + busy_tree}))
      << dry.out;
  EXPECT_EQ(harness::names_below(sandbox.cache), before);

  RunResult cleaned = sandbox.morvax({"cache", "clean"});
  EXPECT_EQ(cleaned.status, 0) << cleaned.err;
  EXPECT_EQ(lines_set(cleaned.out),
            (std::set<std::string>{"removed " + idle_tree, "removed " + sandbox.parent + "/" + partial,
                                   "in use, kept " + busy_tree}));
  EXPECT_FALSE(harness::exists(idle_tree));
  EXPECT_FALSE(harness::exists(idle_tree + ".complete"));
  EXPECT_FALSE(harness::exists(sandbox.parent + "/" + partial));
  EXPECT_TRUE(harness::exists(busy_tree + ".complete"));
  for (const std::string& kept : {record_copy + "/data/top", record_copy + ".complete", unmarked + "/data/precious",
                                  marked_copy + "/data/big/1"}) {
    EXPECT_TRUE(harness::exists(kept)) << kept;
  }
  if (!others_tree.empty()) {
    EXPECT_TRUE(harness::exists(others_tree + "/data/top"));
  }

  // The program ran from its tree untouched; once it ends its tree goes
  // too, and the launcher whose tree went unpacks it again.
  harness::write_file(go, "");
  RunResult finished = running.wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, complete_output("busy"));
  RunResult again = sandbox.morvax({"cache", "clean", "busy"});
  EXPECT_EQ(again.out, "removed " + busy_tree + "\n") << again.err;
  EXPECT_EQ(harness::run(idle, sandbox.options()).out, complete_output("idle"));
  EXPECT_TRUE(harness::exists(idle_tree + "/data/top"));
}

TEST(CacheCommand, OlderThanAndNamesChooseWhatGoes) {
  CacheSandbox sandbox;
  const std::string one = sandbox.launcher(data_app("one"), "one");
  const std::string two = sandbox.launcher(data_app("two"), "two");
  ASSERT_EQ(harness::run(one, sandbox.options()).status, 0);
  ASSERT_EQ(harness::run(two, sandbox.options()).status, 0);
  const std::string old_tree = sandbox.kept("one");
  const std::string young_tree = sandbox.kept("two");
  // Last used 40 days ago: the record's time and the tree's.
  harness::age(old_tree, 40 * 24 * 3600);
  harness::age(old_tree + ".complete", 40 * 24 * 3600);
  std::map<std::string, nlohmann::json> trees = by_name(sandbox.listed());
  const double old_use = trees[fs::path(old_tree).filename()].at("last_use_seconds").get<double>();
  const double young_use = trees[fs::path(young_tree).filename()].at("last_use_seconds").get<double>();
  EXPECT_LT(old_use, young_use - 39 * 24 * 3600);

  struct Step {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    bool old_stays;
    bool young_stays;
  };
  const Step steps[] = {
      {{"--older-than", "30", "--dry-run"}, 0, "would remove " + old_tree + " (kept, ", true, true},
      {{"--older-than", "41"}, 0, "", true, true},
      {{"--older-than", "30", "two"}, 0, "", true, true},
      {{"nothing-of-that-name"}, 1, "", true, true},
      {{"--older-than", "30"}, 0, "removed " + old_tree + "\n", false, true},
      // By its path, as list shows it.
      {{young_tree}, 0, "removed " + young_tree + "\n", false, false},
  };
  for (const Step& step : steps) {
    std::vector<std::string> arguments = {"cache", "clean"};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    SCOPED_TRACE(arguments.back());
    RunResult result = sandbox.morvax(arguments);
    EXPECT_EQ(result.status, step.status) << result.err;
    EXPECT_EQ(result.out.substr(0, step.out.size()), step.out);
    if (step.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(harness::exists(old_tree + "/data/top"), step.old_stays);
    EXPECT_EQ(harness::exists(old_tree + ".complete"), step.old_stays);
    EXPECT_EQ(harness::exists(young_tree + "/data/top"), step.young_stays);
  }
  RunResult empty = sandbox.morvax({"cache", "list"});
  EXPECT_EQ(empty.out.rfind("no kept trees in " + sandbox.parent + ", " + sandbox.cache, 0), 0u) << empty.out;
}

// The lines of /proc/locks that show pid waiting for a flock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, arrow, type, mode, access;
    long holder = 0;
    if (words >> number >> arrow >> type >> mode >> access >> holder && arrow == "->" && type == "FLOCK" &&
        holder == pid) {
      return true;
    }
  }
  return false;
}

// A launch that finds its tree held exclusively, as a clean holds it while
// it removes it, waits; once the tree is gone and let go it unpacks afresh
// and runs from the new tree, never from the one being removed.
TEST(CacheCommand, ALaunchWaitsForATreeBeingRemovedThenUnpacksAfresh) {
  CacheSandbox sandbox;
  const std::string app = sandbox.launcher(data_app("one"), "app");
  ASSERT_EQ(harness::run(app, sandbox.options()).out, complete_output("one"));
  const std::string tree = sandbox.kept("app");
  int held = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  harness::Process launch(app, sandbox.options());
  bool waiting = false;
  for (Clock::time_point deadline = Clock::now() + std::chrono::seconds(20); !waiting && Clock::now() < deadline;) {
    waiting = waits_for_a_lock(launch.pid());
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(waiting) << "the launch did not wait for the tree's lock";
  // What a clean does meanwhile: the tree out of its place, its record
  // gone, then the tree itself.
  fs::rename(tree, tree + ".partial-1_CCCCCCCCCCC");
  fs::remove(tree + ".complete");
  fs::remove_all(tree + ".partial-1_CCCCCCCCCCC");
  close(held);
  RunResult result = launch.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, complete_output("one"));
  EXPECT_TRUE(harness::exists(sandbox.kept("app") + "/data/top"));
}

}  // namespace
