#include "cli/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cache_record.h"
#include "base/directory_identity.h"
#include "base/launch_mark.h"
#include "base/leftover_names.h"
#include "base/removal_walk.h"
#include "cli/common.h"
#include "cli/unpack_model.h"
#include "paths/path_template.h"
#include "payload/digest.h"

namespace {

constexpr char partial_infix[] = ".partial-";

// A descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class TreeKind { kept, incomplete, partial };

const char* kind_name(TreeKind kind) {
  switch (kind) {
    case TreeKind::kept:
      return "kept";
    case TreeKind::incomplete:
      return "incomplete";
    case TreeKind::partial:
      return "partial";
  }
  return "";
}

struct Tree {
  std::string place;  // the directory it was found in, as given or expanded
  std::string name;   // its name there
  TreeKind kind = TreeKind::kept;
  bool has_digest = false;
  uint64_t digest = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;  // bytes on disk
  int64_t last_use = 0;
  long pid = 0;               // a partial tree's launch
  std::vector<long> holders;  // processes holding a lock on it
  bool in_use = false;
  std::string path() const { return place + "/" + name; }
  // The kept tree's name a partial tree belongs to, or the name itself.
  std::string base() const {
    if (kind != TreeKind::partial) return name;
    return name.substr(0, name.rfind(partial_infix));
  }
};

// The name before "-<16 hexadecimal digits>" of a cached directory of
// --cached's naming, or "" for any other name.
std::string launcher_name_of(const std::string& base) {
  size_t dash = base.rfind('-');
  if (dash == std::string::npos || dash == 0) return "";
  std::string stem = base.substr(0, dash + 1);
  return is_older_build_name(base.c_str(), stem.c_str()) ? base.substr(0, dash) : "";
}

// The flocks held now, by inode, with their holders, as /proc/locks tells:
// looked at, never taken, so that listing the cache never makes a launch's
// own shared lock fail. Null when it cannot be read.
using LockTable = std::multimap<uint64_t, long>;  // inode -> pid

std::unique_ptr<LockTable> read_lock_table() {
  std::ifstream file("/proc/locks");
  if (!file) return nullptr;
  auto table = std::make_unique<LockTable>();
  std::string line;
  while (std::getline(file, line)) {
    // "1: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after the number.
    std::istringstream words(line);
    std::string number, type, mode, access, where;
    long pid = 0;
    if (!(words >> number >> type) || type != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    table->emplace(inode, pid);
  }
  return table;
}

// The holders of locks on the tree, by its inode alone: the device that
// /proc/locks shows is the file system's own, which some (btrfs
// subvolumes, overlayfs) tell apart from what stat gives. A lock on an
// inode of the same number elsewhere at worst shows a tree as in use that
// is not; clean decides by the lock itself.
void find_holders(Tree* tree, const LockTable* table, int directory) {
  if (table == nullptr) {
    // Without /proc/locks: the lock itself, let go at once.
    if (flock(directory, LOCK_EX | LOCK_NB) == 0) {
      (void)flock(directory, LOCK_UN);
    } else {
      tree->in_use = true;
    }
    return;
  }
  auto [first, last] = table->equal_range(tree->inode);
  for (auto at = first; at != last; ++at) tree->holders.push_back(at->second);
  std::sort(tree->holders.begin(), tree->holders.end());
  tree->holders.erase(std::unique(tree->holders.begin(), tree->holders.end()), tree->holders.end());
  if (!tree->holders.empty()) tree->in_use = true;
}

bool process_lives(long pid) {
  return pid > 0 && pid <= 0x7fffffff && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

uint64_t disk_usage_total = 0;
int add_disk_usage(const char*, const struct stat* status, int, struct FTW*) {
  disk_usage_total += static_cast<uint64_t>(status->st_blocks) * 512;
  return 0;
}

// What the tree takes on disk: never through a link, nor into another
// file system mounted inside.
uint64_t disk_usage(const std::string& path) {
  disk_usage_total = 0;
  (void)nftw(path.c_str(), add_disk_usage, 32, FTW_PHYS | FTW_MOUNT);
  return disk_usage_total;
}

// The directory called name in parent, opened never through a link, when
// it is one of this user's; its status in *status.
Descriptor open_own_directory(int parent, const std::string& name, struct stat* status) {
  Descriptor directory(openat(parent, name.c_str(), directory_open_flags));
  if (directory.get() < 0 || fstat(directory.get(), status) != 0 || !S_ISDIR(status->st_mode) ||
      status->st_uid != geteuid()) {
    return Descriptor();
  }
  return directory;
}

// Whether the open directory called name, of this status, is a kept tree
// its record names; its kind and digest into tree.
bool describe_kept(int parent, const std::string& name, int directory, const struct stat& status, Tree* tree) {
  const std::string record = name + cache_record_suffix;
  struct stat record_status;
  if (fstatat(parent, record.c_str(), &record_status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(record_status.st_mode)) {
    return false;
  }
  uint64_t digest = 0;
  bool whole = false;
  if (!describe_cache_record(parent, record.c_str(), directory, status, &digest, &whole)) return false;
  tree->kind = whole ? TreeKind::kept : TreeKind::incomplete;
  tree->has_digest = true;
  tree->digest = digest;
  // The record's time marks the use (once a day); the tree's own time is
  // its unpacking's, or a later change of the program's.
  tree->last_use = std::max<int64_t>(record_status.st_mtim.tv_sec, status.st_mtim.tv_sec);
  return true;
}

// Whether the open directory called name, of this status, is a launch's
// partial tree: its name one, its mark of its own identity and name.
bool describe_partial(const std::string& name, int directory, const struct stat& status, Tree* tree) {
  size_t infix = name.rfind(partial_infix);
  if (infix == std::string::npos || infix == 0) return false;
  long pid = 0;
  if (!is_sibling_name(name.c_str(), name.substr(0, infix).c_str(), &pid)) return false;
  DirectoryIdentity identity;
  if (!identify_directory(directory, &identity) || identity.inode != status.st_ino ||
      identity.device != static_cast<uint64_t>(status.st_dev)) {
    return false;
  }
  if (read_launch_mark(directory, identity, name.c_str()) != launch_mark_valid) return false;
  tree->kind = TreeKind::partial;
  tree->pid = pid;
  tree->last_use = status.st_mtim.tv_sec;
  return true;
}

// The trees at the top level of place.
std::vector<Tree> trees_in(const std::string& place, const LockTable* locks) {
  std::vector<Tree> found;
  Descriptor parent(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return found;
  std::vector<std::string> names;
  {
    int listed = dup(parent.get());
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
      if (listed >= 0) close(listed);
      return found;
    }
    while (const struct dirent* entry = readdir(listing)) {
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) names.push_back(entry->d_name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    struct stat status;
    Descriptor directory = open_own_directory(parent.get(), name, &status);
    if (directory.get() < 0) continue;
    Tree tree;
    tree.place = place;
    tree.name = name;
    tree.device = static_cast<uint64_t>(status.st_dev);
    tree.inode = static_cast<uint64_t>(status.st_ino);
    if (!describe_kept(parent.get(), name, directory.get(), status, &tree) &&
        !describe_partial(name, directory.get(), status, &tree)) {
      continue;
    }
    find_holders(&tree, locks, directory.get());
    // A partial tree's launch holds it until it ends; one still alive
    // (between its making and its lock) is at work on it too.
    if (tree.kind == TreeKind::partial && process_lives(tree.pid)) tree.in_use = true;
    tree.size = disk_usage(tree.path());
    found.push_back(std::move(tree));
  }
  return found;
}

// The places to look in: those given, else the default ones, each once.
std::vector<std::string> places_of(const CacheOptions& options) {
  std::vector<std::string> candidates = options.places;
  if (candidates.empty()) {
    for (const char* text : {"{CACHE_DIR}/morvax", "{CACHE_DIR}", "{TEMP}", "{HOME}"}) {
      char expanded[4096];
      if (expand_path_template(expanded, text, sizeof expanded)) candidates.push_back(expanded);
    }
  }
  std::vector<std::string> places;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& place : candidates) {
    struct stat status;
    if (stat(place.c_str(), &status) != 0) {
      if (!options.places.empty()) fprintf(stderr, "morvax: warning: '%s': %s\n", place.c_str(), strerror(errno));
      continue;
    }
    if (!S_ISDIR(status.st_mode) || !seen.insert({status.st_dev, status.st_ino}).second) continue;
    std::string trimmed = place;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    places.push_back(trimmed);
  }
  return places;
}

std::vector<Tree> find_trees(const std::vector<std::string>& places) {
  std::unique_ptr<LockTable> locks = read_lock_table();
  std::vector<Tree> trees;
  for (const std::string& place : places) {
    for (Tree& tree : trees_in(place, locks.get())) trees.push_back(std::move(tree));
  }
  return trees;
}

std::string size_text(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0) {
    snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

std::string utc_text(int64_t seconds, const char* format) {
  time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (gmtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, format, &parts) == 0) {
    return "@" + std::to_string(seconds);
  }
  return text;
}

std::string digest_text(const Tree& tree) {
  if (!tree.has_digest) return "";
  char digest[17];
  format_digest(tree.digest, digest);
  return digest;
}

std::string state_text(const Tree& tree) {
  std::string state;
  if (tree.kind == TreeKind::partial) {
    state = tree.in_use ? "unpacking" : "dead";
  } else {
    state = tree.in_use ? "in use" : "unused";
  }
  std::vector<long> pids = tree.holders;
  if (tree.kind == TreeKind::partial && tree.in_use && pids.empty()) pids.push_back(tree.pid);
  for (size_t i = 0; i < pids.size(); i++) state += (i == 0 ? " (pid " : ", ") + std::to_string(pids[i]);
  if (!pids.empty() && tree.in_use) state += ")";
  return state;
}

// A JSON string: bytes of valid UTF-8 as they are (escaped where JSON
// needs it), any other byte as U+FFFD.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    bool valid = length != 0 && at + length <= text.size() && (length != 2 || c >= 0xc2);
    for (size_t i = 1; valid && i < length; i++) valid = (static_cast<unsigned char>(text[at + i]) & 0xc0) == 0x80;
    if (!valid) {
      out += "\\ufffd";
      at++;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string json_of(const Tree& tree) {
  std::string out = "{\"name\": " + json_string(tree.name) + ", \"path\": " + json_string(tree.path()) +
                    ", \"kind\": \"" + kind_name(tree.kind) +
                    "\", \"digest\": " + (tree.has_digest ? "\"" + digest_text(tree) + "\"" : std::string("null")) +
                    ", \"size\": " + std::to_string(tree.size) + ", \"last_use\": \"" +
                    utc_text(tree.last_use, "%Y-%m-%dT%H:%M:%SZ") +
                    "\", \"last_use_seconds\": " + std::to_string(tree.last_use) +
                    ", \"in_use\": " + (tree.in_use ? "true" : "false") + ", \"holders\": [";
  for (size_t i = 0; i < tree.holders.size(); i++) out += (i == 0 ? "" : ", ") + std::to_string(tree.holders[i]);
  out += "]";
  if (tree.kind == TreeKind::partial) out += ", \"pid\": " + std::to_string(tree.pid);
  return out + "}";
}

std::string json_places(const std::vector<std::string>& places) {
  std::string out = "[";
  for (size_t i = 0; i < places.size(); i++) out += (i == 0 ? "" : ", ") + json_string(places[i]);
  return out + "]";
}

// Whether the tree is one of those named (every one when none is).
bool chosen_by_name(const Tree& tree, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  const std::string base = tree.base();
  const std::string launcher = launcher_name_of(base);
  for (const std::string& name : names) {
    if (name == tree.name || name == tree.path() || name == base || (!launcher.empty() && name == launcher)) {
      return true;
    }
  }
  return false;
}

// The turn of the publishing launches of parent (launcher/cached_directory.cpp's
// take_publish_turn): the parent itself where only its owner, this user,
// may open it; else the tree's record, a file of this user's nobody else
// may open. No turn where neither is so: launches there take none either.
Descriptor take_publish_turn(int parent, const std::string& record) {
  struct stat status;
  if (fstat(parent, &status) != 0) return Descriptor();
  Descriptor turn;
  if (status.st_uid == geteuid() && (status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    turn = Descriptor(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    turn = Descriptor(openat(parent, record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (turn.get() >= 0 && (fstat(turn.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
                            (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
      return Descriptor();
    }
  }
  if (turn.get() < 0) return Descriptor();
  while (flock(turn.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Descriptor();
  }
  return turn;
}

bool same_identity(int parent, const std::string& name, const DirectoryIdentity& identity) {
  struct stat status;
  return fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
         static_cast<uint64_t>(status.st_ino) == identity.inode &&
         static_cast<uint64_t>(status.st_dev) == identity.device;
}

// Removes the tree, now called name in parent and open (locked) as
// directory, by its identity; false with errno when something stays.
bool remove_by_identity(int parent, const std::string& name, int directory, const DirectoryIdentity& identity) {
  static RemovalWalk walk;
  int walked = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (walked < 0) return false;
  bool emptied = empty_directory_by_identity(walked, identity, &walk);
  if (!emptied) {
    errno = walk.first_error != 0 ? walk.first_error : ENOTEMPTY;
    return false;
  }
  if (!same_identity(parent, name, identity)) {
    errno = ESTALE;
    return false;
  }
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

enum class Outcome { removed, would_remove, in_use, gone, failed };

struct Cleaning {
  Outcome outcome;
  std::string why;  // for failed
};

Cleaning failed_with(const std::string& what) { return {Outcome::failed, what + ": " + strerror(errno)}; }

// Removes a kept (or incomplete) tree, as cache.h describes.
Cleaning clean_kept(const Tree& tree, bool dry_run) {
  Descriptor parent(open(tree.place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return failed_with("couldn't open '" + tree.place + "'");
  struct stat status;
  Descriptor directory = open_own_directory(parent.get(), tree.name, &status);
  DirectoryIdentity identity;
  if (directory.get() < 0 || !identify_directory(directory.get(), &identity) ||
      identity.inode != static_cast<uint64_t>(status.st_ino) || identity.inode != tree.inode ||
      identity.device != tree.device) {
    return {Outcome::gone, ""};
  }
  if (flock(directory.get(), LOCK_EX | LOCK_NB) != 0) return {Outcome::in_use, ""};
  const std::string record = tree.name + cache_record_suffix;
  Descriptor turn = take_publish_turn(parent.get(), record);
  // Checked again in the turn: a launch may have replaced it meanwhile.
  uint64_t digest = 0;
  bool whole = false;
  if (!same_identity(parent.get(), tree.name, identity) ||
      !describe_cache_record(parent.get(), record.c_str(), directory.get(), status, &digest, &whole)) {
    return {Outcome::gone, ""};
  }
  if (dry_run) return {Outcome::would_remove, ""};
  // Out of the launches' way first, under a partial tree's name of this
  // process: the sweeps of launches leave it while this process lives.
  char random_text[12];
  draw_random_text(random_text);
  const std::string aside = tree.name + partial_infix + std::to_string(getpid()) + "_" + random_text;
  if (renameat2(parent.get(), tree.name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    return failed_with("couldn't rename '" + tree.path() + "'");
  }
  if (!same_identity(parent.get(), aside, identity)) {
    errno = ESTALE;
    return failed_with("couldn't remove '" + tree.path() + "'");
  }
  // Where the file system keeps marks, a clean killed from here on leaves
  // a partial tree that the next one takes.
  (void)set_launch_mark(directory.get(), identity, aside.c_str());
  if (unlinkat(parent.get(), record.c_str(), 0) != 0 && errno != ENOENT) {
    return failed_with("couldn't remove '" + tree.path() + cache_record_suffix + "'");
  }
  turn = Descriptor();
  if (!remove_by_identity(parent.get(), aside, directory.get(), identity)) {
    return failed_with("couldn't remove '" + tree.place + "/" + aside + "'");
  }
  return {Outcome::removed, ""};
}

// Removes a partial tree that no live launch holds.
Cleaning clean_partial(const Tree& tree, bool dry_run) {
  Descriptor parent(open(tree.place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return failed_with("couldn't open '" + tree.place + "'");
  struct stat status;
  Descriptor directory = open_own_directory(parent.get(), tree.name, &status);
  Tree again;
  if (directory.get() < 0 || static_cast<uint64_t>(status.st_ino) != tree.inode ||
      !describe_partial(tree.name, directory.get(), status, &again)) {
    return {Outcome::gone, ""};
  }
  if (process_lives(again.pid) || flock(directory.get(), LOCK_EX | LOCK_NB) != 0) return {Outcome::in_use, ""};
  if (dry_run) return {Outcome::would_remove, ""};
  DirectoryIdentity identity;
  if (!identify_directory(directory.get(), &identity)) return failed_with("couldn't remove '" + tree.path() + "'");
  if (!remove_by_identity(parent.get(), tree.name, directory.get(), identity)) {
    return failed_with("couldn't remove '" + tree.path() + "'");
  }
  return {Outcome::removed, ""};
}

}  // namespace

int cache_list(const CacheOptions& options) {
  const std::vector<std::string> places = places_of(options);
  const std::vector<Tree> trees = find_trees(places);
  std::string out;
  if (options.json) {
    out = "{\"places\": " + json_places(places) + ",\n \"trees\": [";
    for (size_t i = 0; i < trees.size(); i++) out += (i == 0 ? "\n  " : ",\n  ") + json_of(trees[i]);
    out += trees.empty() ? "]\n}\n" : "\n ]\n}\n";
    write_standard_output(out);
    return 0;
  }
  std::string place;
  for (const Tree& tree : trees) {
    if (tree.place != place) {
      place = tree.place;
      out += (out.empty() ? "in " : "\nin ") + launcher_escaped(place) + ":\n";
      char header[160];
      snprintf(header, sizeof header, "%-10s  %-16s  %10s  %-16s  %s\n", "KIND", "DIGEST", "SIZE", "LAST USE (UTC)",
               "STATE  NAME");
      out += header;
    }
    char line[160];
    snprintf(line, sizeof line, "%-10s  %-16s  %10s  %-16s  ", kind_name(tree.kind),
             tree.has_digest ? digest_text(tree).c_str() : "-", size_text(tree.size).c_str(),
             utc_text(tree.last_use, "%Y-%m-%d %H:%M").c_str());
    out += line + state_text(tree) + "  " + launcher_escaped(tree.name) + "\n";
  }
  if (trees.empty()) {
    out = "no kept trees in";
    for (size_t i = 0; i < places.size(); i++) out += (i == 0 ? " " : ", ") + launcher_escaped(places[i]);
    out += places.empty() ? " any place (none exists)\n" : "\n";
  }
  write_standard_output(out);
  return 0;
}

int cache_clean(const CacheOptions& options) {
  const std::vector<std::string> places = places_of(options);
  const std::vector<Tree> trees = find_trees(places);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int status = 0;
  for (const std::string& name : options.names) {
    bool any = std::any_of(trees.begin(), trees.end(), [&](const Tree& tree) { return chosen_by_name(tree, {name}); });
    if (!any) {
      fprintf(stderr, "morvax: error: no kept or partial tree named '%s' here\n", launcher_escaped(name).c_str());
      status = 1;
    }
  }
  std::string out;
  for (const Tree& tree : trees) {
    if (!chosen_by_name(tree, options.names)) continue;
    if (options.older_than_days >= 0 && now.tv_sec - tree.last_use <= options.older_than_days * 86400) continue;
    Cleaning cleaning =
        tree.kind == TreeKind::partial ? clean_partial(tree, options.dry_run) : clean_kept(tree, options.dry_run);
    const std::string shown = launcher_escaped(tree.path());
    switch (cleaning.outcome) {
      case Outcome::removed:
        out += "removed " + shown + "\n";
        break;
      case Outcome::would_remove:
        out += "would remove " + shown + " (" + kind_name(tree.kind) + ", " + size_text(tree.size) + ")\n";
        break;
      case Outcome::in_use:
        out += "in use, kept " + shown + "\n";
        break;
      case Outcome::gone:
        // Replaced or removed by another since it was found: nothing of
        // what was listed is there to remove.
        break;
      case Outcome::failed:
        write_standard_output(out);
        out.clear();
        fprintf(stderr, "morvax: error: %s\n", cleaning.why.c_str());
        status = 1;
        break;
    }
  }
  write_standard_output(out);
  return status;
}
