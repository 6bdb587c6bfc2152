// Launches on a machine shared with another user: the launcher creates its
// directory only where nobody but the user (and root) can change the way
// to it, so another user can neither run their program in its place nor
// have its sweeps delete the user's data. Run as root with two throw-away
// users (uids without entries in the user database).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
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

constexpr uid_t victim = 41001;
constexpr uid_t other = 41002;
// A group both belong to: a team's scratch directory is theirs.
constexpr gid_t team = 41000;

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as two other users"

std::function<void()> as_user(uid_t user, const std::string& directory = "") {
  return [user, directory] {
    gid_t groups[] = {team};
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    if (setgroups(1, groups) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(125);
  };
}

// A scratch tree that both users can walk through, and what the tests
// make in it.
struct SharedMachine {
  harness::ScratchDirectory scratch;
  // Where an impostor's program leaves its mark when it runs.
  std::string marks = scratch / "marks";

  SharedMachine() {
    chmod(scratch.path().c_str(), 0755);
    directory("marks", 0, 0, 0777);
  }

  std::string directory(const std::string& name, uid_t owner, gid_t group, mode_t mode) const {
    std::string path = scratch / name;
    fs::create_directories(path);
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0) {
      throw std::runtime_error("cannot set up " + path);
    }
    return path;
  }

  std::string link(const std::string& name, const std::string& target, uid_t owner) const {
    std::string path = scratch / name;
    fs::create_directory_symlink(target, path);
    if (lchown(path.c_str(), owner, owner) != 0) throw std::runtime_error("cannot set up " + path);
    return path;
  }

  std::string launcher(const EntryStream& stream, const std::vector<std::string>& options = {},
                       const std::string& name = "app") const {
    return harness::build_launcher(harness::block_of(stream), scratch.path(), name, options);
  }

  bool impostor_ran() const { return !fs::is_empty(marks); }
};

// The user's program: says whose it is.
EntryStream own_program(size_t data_size = 0) {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho ours\n", 1);
  if (data_size > 0) {
    // Incompressible, so that unpacking it takes a while.
    std::mt19937_64 generator(7);
    std::string data(data_size, '\0');
    for (char& c : data) c = static_cast<char>(generator());
    stream.file("data/big", data);
  }
  return stream;
}

// Puts a directory of the other user's at path, holding a program of theirs
// where the user's would be: what an impostor swaps in.
void plant_impostor(const SharedMachine& machine, const std::string& path) {
  RunOptions options;
  options.before_exec = as_user(other);
  options.arguments = {"-c",
                       "mkdir -p \"$1/bin\" && printf '#!/bin/sh\\ntouch \"%s/ran-as-$(id -u)\"\\necho theirs\\n' "
                       "\"$2\" > \"$1/bin/app\" && chmod 755 \"$1/bin/app\"",
                       "sh", path, machine.marks};
  RunResult result = harness::run("/bin/sh", options);
  if (result.status != 0) throw std::runtime_error("cannot plant at " + path + ": " + result.err);
}

void age(const std::string& path) {
  struct timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  if (utimes(path.c_str(), old) != 0) throw std::runtime_error("cannot age " + path);
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A directory of the user's that looks like a leftover of a launch that
// died: a sweep that ran here would delete it.
std::string plant_lookalike(const std::string& directory, const std::string& name) {
  std::string path = directory + "/" + name;
  fs::create_directory(path);
  harness::write_file(path + "/precious", "data");
  if (chown(path.c_str(), victim, victim) != 0 || chown((path + "/precious").c_str(), victim, victim) != 0) {
    throw std::runtime_error("cannot set up " + path);
  }
  age(path);
  return path;
}

constexpr char lookalike[] = "onefile_99999_000000_AAAAAAAAAAA";

TEST(SharedMachine, TemporaryDirectoriesOthersCanChangeAreRefused) {
  SKIP_UNLESS_ROOT();
  struct Case {
    std::string label;
    // Sets up TMPDIR; returns it and the path the message names.
    std::function<std::pair<std::string, std::string>(const SharedMachine&)> setup;
    std::string problem;  // empty: the launch runs
  };
  const std::vector<Case> cases = {
      {"group-writable without the sticky bit",
       [](const SharedMachine& m) {
         std::string d = m.directory("team", 0, team, 02770);
         return std::pair{d, d};
       },
       "writable by group without the sticky bit): give it the sticky bit or "},
      {"writable by all without the sticky bit (an emptyDir volume)",
       [](const SharedMachine& m) {
         std::string d = m.directory("volume", 0, 0, 0777);
         return std::pair{d, d};
       },
       "writable by others without the sticky bit): give it the sticky bit or "},
      {"owned by the other user",
       [](const SharedMachine& m) {
         std::string d = m.directory("theirs", other, other, 0755);
         return std::pair{d, d};
       },
       "owned by user 41002): "},
      {"a private directory below a group-writable one",
       [](const SharedMachine& m) {
         std::string parent = m.directory("team", 0, team, 02770);
         return std::pair{m.directory("team/mine", victim, victim, 0700), parent};
       },
       "writable by group without the sticky bit): give it the sticky bit or "},
      {"a link of the other user's to the user's own directory",
       [](const SharedMachine& m) {
         std::string own = m.directory("mine", victim, victim, 0700);
         std::string link = m.link("way", own, other);
         return std::pair{link, link};
       },
       "a symbolic link owned by user 41002): "},
      {"sticky and writable by all",
       [](const SharedMachine& m) {
         std::string d = m.directory("tmp", 0, 0, 01777);
         return std::pair{d, d};
       },
       ""},
      {"the user's own",
       [](const SharedMachine& m) {
         std::string d = m.directory("mine", victim, victim, 0700);
         return std::pair{d, d};
       },
       ""},
      {"a link of the user's own",
       [](const SharedMachine& m) {
         std::string own = m.directory("mine", victim, victim, 0700);
         std::string link = m.link("way", own, victim);
         return std::pair{link, link};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SharedMachine machine;
    auto [tmpdir, named] = c.setup(machine);
    std::string launcher = machine.launcher(own_program());
    // The user's own data, named like a leftover: no sweep may take it.
    std::string real = fs::canonical(tmpdir).string();
    if (!c.problem.empty()) plant_lookalike(real, lookalike);
    std::vector<std::string> before = names_in(real);
    RunOptions options;
    options.before_exec = as_user(victim);
    options.env["TMPDIR"] = tmpdir;
    RunResult result = harness::run(launcher, options);
    ASSERT_NE(result.status, 125) << "cannot become the user";
    if (c.problem.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "ours\n");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Error, '" + named + "' can be changed by other users (" + c.problem +
                                "set TMPDIR to a private directory.\n");
    }
    EXPECT_EQ(names_in(real), before) << "nothing made, nothing swept";
    EXPECT_FALSE(machine.impostor_ran());
  }
}

TEST(SharedMachine, ACacheWhoseParentIsAnotherUsersIsRefused) {
  SKIP_UNLESS_ROOT();
  SharedMachine machine;
  // XDG_CACHE_HOME=/tmp, where the other user made /tmp/morvax first.
  std::string tmp = machine.directory("tmp", 0, 0, 01777);
  std::string made_first = machine.directory("tmp/morvax", other, other, 0755);
  std::string launcher = machine.launcher(own_program(), {"--cached"});
  RunOptions options;
  options.before_exec = as_user(victim);
  options.env["XDG_CACHE_HOME"] = tmp;
  RunResult result = harness::run(launcher, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Error, '" + made_first +
                            "' can be changed by other users (owned by user 41002): set XDG_CACHE_HOME to a private "
                            "directory.\n");
  EXPECT_TRUE(fs::is_empty(made_first));
  EXPECT_FALSE(machine.impostor_ran());
}

// The first directory below parent whose program is unpacked: per-launch,
// "onefile_..."; cached, "morvax" (which holds the unpacking sibling).
// It polls without a pause, since the swap it makes way for must come
// while the launch unpacks.
std::string wait_for_unpacked(const std::string& parent, bool cached) {
  const auto give_up = std::chrono::steady_clock::now() + harness::hang_guard;
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
      std::string name = entry.path().filename().string();
      if (!cached && name.rfind("onefile_", 0) == 0 && name != lookalike &&
          fs::exists(entry.path() / "bin/app", error)) {
        return entry.path().string();
      }
      if (cached && name == "morvax") {
        for (const auto& inner : fs::directory_iterator(entry.path(), error)) {
          if (inner.path().filename().string().find(".partial-") != std::string::npos &&
              fs::exists(inner.path() / "bin/app", error)) {
            return entry.path().string();
          }
        }
      }
    }
  }
  return "";
}

// Built to accept a shared temporary directory, the launcher starts its
// program through the directory's descriptor: another user who swaps the
// fresh directory for one of their own while it unpacks gets nothing run.
TEST(SharedMachine, ASharedTemporaryDirectoryAcceptedRunsOnlyTheUsersProgram) {
  SKIP_UNLESS_ROOT();
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    SharedMachine machine;
    std::string shared = machine.directory("team", 0, team, 02770);
    std::vector<std::string> build_options = {"--allow-shared-temp"};
    if (cached) build_options.push_back("--cached");
    std::string launcher = machine.launcher(own_program(24 << 20), build_options);
    std::string lookalike_path = plant_lookalike(shared, lookalike);

    RunOptions options;
    options.before_exec = as_user(victim);
    options.env["TMPDIR"] = shared;
    options.env["XDG_CACHE_HOME"] = shared;
    harness::Process launch(launcher, options);
    // Once the program is unpacked, stop the launcher, move the user's
    // directory aside (in the same parent: nothing else is allowed to the
    // other user) and put one of the other user's at its path.
    std::string fresh = wait_for_unpacked(shared, cached);
    ASSERT_FALSE(fresh.empty()) << "the launch never unpacked its program";
    launch.signal(SIGSTOP);
    std::string final_program = fresh;
    if (cached) {
      std::string sibling;
      for (const auto& entry : fs::directory_iterator(fresh)) sibling = entry.path().filename().string();
      final_program = fresh + "/" + sibling.substr(0, sibling.find(".partial-"));
    }
    RunOptions move;
    move.before_exec = as_user(other);
    move.arguments = {fresh, shared + "/taken"};
    RunResult moved = harness::run("/bin/mv", move);
    ASSERT_EQ(moved.status, 0) << moved.err;
    plant_impostor(machine, final_program);
    launch.signal(SIGCONT);
    RunResult result = launch.wait();
    EXPECT_FALSE(machine.impostor_ran()) << result.out << result.err;
    EXPECT_EQ(result.out, "ours\n") << result.err;
    EXPECT_EQ(result.status, 0);
    // A directory others can change is never swept.
    EXPECT_TRUE(fs::exists(lookalike_path + "/precious"));
  }
}

TEST(SharedMachine, MissingAncestorsAreMadePrivateWhateverTheUmask) {
  SKIP_UNLESS_ROOT();
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    SharedMachine machine;
    std::string own = machine.directory("mine", victim, victim, 0700);
    std::string launcher =
        machine.launcher(own_program(), cached ? std::vector<std::string>{"--cached"} : std::vector<std::string>{});
    RunOptions options;
    options.before_exec = as_user(victim);
    options.env["TMPDIR"] = own + "/a/b/c";
    options.env["XDG_CACHE_HOME"] = own + "/a/b/c";
    options.umask = 0777;
    (void)harness::run(launcher, options);
    for (const std::string& made : {own + "/a", own + "/a/b", own + "/a/b/c"}) {
      struct stat status;
      ASSERT_EQ(lstat(made.c_str(), &status), 0) << made;
      EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
      EXPECT_EQ(status.st_uid, victim) << made;
    }
    if (cached) {
      struct stat status;
      ASSERT_EQ(lstat((own + "/a/b/c/morvax").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    options.umask = 022;
    RunResult later = harness::run(launcher, options);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "ours\n");
  }
}

TEST(SharedMachine, RootWithTheUsersHomeLeavesTheUsersCacheAlone) {
  SKIP_UNLESS_ROOT();
  SharedMachine machine;
  std::string home = machine.directory("home", victim, victim, 0700);
  std::string launcher = machine.launcher(own_program(), {"--cached"});
  RunOptions options;
  options.env["HOME"] = home;
  options.env["XDG_CACHE_HOME"] = std::nullopt;
  // As `sudo -E` runs it.
  RunResult as_root = harness::run(launcher, options);
  EXPECT_EQ(as_root.status, 2);
  EXPECT_EQ(as_root.err, "Error, '" + home +
                             "' can be changed by other users (owned by user 41001): set XDG_CACHE_HOME to a private "
                             "directory.\n");
  EXPECT_TRUE(fs::is_empty(home));
  options.before_exec = as_user(victim);
  RunResult as_user = harness::run(launcher, options);
  EXPECT_EQ(as_user.status, 0) << as_user.err;
  EXPECT_EQ(as_user.out, "ours\n");
}

TEST(SharedMachine, AnEmptyOrRelativeHomeNamesNoCache) {
  SKIP_UNLESS_ROOT();
  SharedMachine machine;
  std::string own = machine.directory("mine", victim, victim, 0700);
  std::string launcher = machine.launcher(own_program(), {"--cached"});
  bool root_cache_before = fs::exists("/.cache");
  for (const char* home : {"", "relative", "."}) {
    SCOPED_TRACE(std::string("HOME=") + home);
    RunOptions options;
    // The user has no entry in the user database to fall back on.
    options.before_exec = as_user(victim, own);
    options.env["HOME"] = home;
    options.env["XDG_CACHE_HOME"] = std::nullopt;
    RunResult result = harness::run(launcher, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("Error, couldn't runtime expand spec '{CACHE_DIR}/morvax/app-", 0), 0u) << result.err;
    const std::string cause = "'.: HOME is not set to an absolute path and the user has no home directory\n";
    EXPECT_TRUE(result.err.size() > cause.size() &&
                result.err.compare(result.err.size() - cause.size(), cause.size(), cause) == 0)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(fs::is_empty(own));
  }
  EXPECT_EQ(fs::exists("/.cache"), root_cache_before);
}

// Whether process pid waits for a flock: /proc/locks lists each waiting
// request as "<n>: -> FLOCK ADVISORY WRITE <pid> ...".
bool waits_for_a_lock(pid_t pid) {
  std::istringstream locks(harness::read_file("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode;
    long holder = 0;
    fields >> number >> arrow >> kind >> advisory >> mode >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == pid) return true;
  }
  return false;
}

// Watches a started launch until it has ended (left to be reaped by
// wait()) or waits for a lock; true when it ended.
bool ends_without_waiting_for_a_lock(const harness::Process& launch) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, launch.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == launch.pid()) {
      return true;
    }
    if (waits_for_a_lock(launch.pid())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A process of user that holds an exclusive flock on path until the
// object is destroyed.
class LockHolder {
 public:
  LockHolder(const std::string& path, uid_t user) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      if (user != geteuid()) as_user(user)();
      int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (held < 0 || flock(held, LOCK_EX) != 0) _exit(1);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      // Held until the test closes its end.
      (void)read(release_[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char byte = 0;
    held_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

// The user's home is open to all (Debian's 0755): another user's lock on
// it, or on anything there, never holds a cached first launch, and what
// the launch locks there nobody else can open.
TEST(SharedMachine, AnotherUsersLockNeverHoldsACachedFirstLaunch) {
  SKIP_UNLESS_ROOT();
  SharedMachine machine;
  const std::string home = machine.directory("home", victim, victim, 0755);
  const std::string launcher = machine.launcher(own_program(), {"--target-dir", "{HOME}/.myapp"});
  LockHolder holder(home, other);
  ASSERT_TRUE(holder.held());
  RunOptions options;
  options.before_exec = as_user(victim);
  options.env["HOME"] = home;
  harness::Process launch(launcher, options);
  if (!ends_without_waiting_for_a_lock(launch)) {
    launch.signal(SIGKILL);
    (void)launch.wait();
    FAIL() << "the launch waits for the other user's lock";
  }
  RunResult result = launch.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ours\n");
  RunOptions look;
  look.before_exec = as_user(other);
  look.arguments = {"-c", "for f in \"$1\"/.myapp*; do [ -r \"$f\" ] && echo \"$f\"; done; exit 0", "sh", home};
  RunResult readable = harness::run("/bin/sh", look);
  EXPECT_EQ(readable.out, "");
  EXPECT_TRUE(fs::is_directory(home + "/.myapp"));
}

// A cached first launch that waits for its turn to publish (another launch
// of the user's holds it) ends on a terminating signal, as every other
// wait does, and leaves nothing of its unpacking.
TEST(SharedMachine, AWaitForThePublishingTurnEndsOnASignal) {
  struct Case {
    const char* what;
    mode_t parent_mode;
    // What the turn is: the parent itself where only its owner can open
    // it, else the directory's record (made empty until it is written).
    const char* locked;
  };
  const Case cases[] = {{"a private parent", 0700, ""}, {"a parent others can read", 0755, "kept.complete"}};
  for (const Case& c : cases) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(signal_number));
      harness::ScratchDirectory scratch;
      const std::string parent = scratch / "parent";
      fs::create_directory(parent);
      chmod(parent.c_str(), c.parent_mode);
      const std::string locked = std::string(c.locked).empty() ? parent : parent + "/" + c.locked;
      if (locked != parent) harness::write_file(locked, "", 0600);
      const std::string launcher = harness::build_launcher(harness::block_of(own_program()), scratch.path(), "app",
                                                           {"--target-dir", parent + "/kept"});
      const std::vector<std::string> before = names_in(parent);
      auto holder = std::make_unique<LockHolder>(locked, geteuid());
      ASSERT_TRUE(holder->held());
      RunOptions options;
      options.start_signals = harness::StartSignals{};
      harness::Process launch(launcher, options);
      ASSERT_FALSE(ends_without_waiting_for_a_lock(launch)) << launch.wait().err;
      // The signal first, then the turn given up: whichever wakes it, the
      // launch ends by the signal.
      launch.signal(signal_number);
      holder.reset();
      RunResult result = launch.wait();
      EXPECT_EQ(result.status, 128 + signal_number) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(names_in(parent), before);
      EXPECT_EQ(harness::run(launcher).out, "ours\n");
    }
  }
}

}  // namespace
