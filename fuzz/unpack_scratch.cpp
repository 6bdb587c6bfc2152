/*
 * Runs one block through the launcher's unpacking steps in this process, then checks what the run
 * left behind. scratch() builds, once, a private base directory holding an empty scratch directory
 * and a sentinel file. It also points target_directory inside scratch, caps file sizes, and sends
 * the launcher's failure exit back to a sigsetjmp point. unpack_block_in_scratch records the open
 * descriptors, runs the steps until they finish or a failure jumps back, then removes and closes
 * what the launch made. It aborts when check_nothing_left finds anything left in scratch, anything
 * changed beside it, or a descriptor opened or closed.
 */
#include "fuzz/unpack_scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/report.h"
#include "base/signals.h"
#include "base/target_directory.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "payload/unpack.h"

#ifndef MORVAX_FUZZING
#error "the fuzz targets need the launcher built with MORVAX_FUZZING"
#endif

namespace {

// Files are cut off here: a few bytes of input can decode to gigabytes.
constexpr rlim_t file_size_limit = 1 << 20;

// Set by the sigsetjmp in unpack_block_in_scratch; jumping to it is valid only while that call's
// frame is live.
sigjmp_buf back_to_target;

// Installed as failure_exit_hook: where the launcher would end the process, this makes sigsetjmp
// return 1 instead.
void return_to_target() { siglongjmp(back_to_target, 1); }

struct Scratch {
  std::string base;      // holds exactly scratch/ and sentinel/
  std::string scratch;   // the TMPDIR: empty between inputs
  std::string sentinel;  // holds exactly one file, never touched
};

// A separate global so the atexit handler can reach the base; it stays empty until a base is made.
std::string base_to_remove;

int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  (void)remove(path);
  return 0;
}

void remove_base() {
  // FTW_DEPTH removes each directory's contents before the directory itself, and FTW_PHYS removes
  // links instead of following them.
  if (!base_to_remove.empty()) (void)nftw(base_to_remove.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// The descriptors below 256 that are open: a launch must leave them as
// they were.
std::bitset<256> open_descriptors() {
  std::bitset<256> open;
  // F_GETFD fails on a closed descriptor, so this tests whether it is open without changing it.
  for (int descriptor = 0; descriptor < 256; descriptor++) open[descriptor] = fcntl(descriptor, F_GETFD) != -1;
  return open;
}

std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    fprintf(stderr, "fuzz: '%s' is gone\n", path.c_str());
    abort();
  }
  while (struct dirent* item = readdir(directory)) {
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) names.insert(item->d_name);
  }
  closedir(directory);
  return names;
}

[[noreturn]] void broken(const char* what, const std::string& where) {
  fprintf(stderr, "fuzz: %s: %s\n", what, where.c_str());
  abort();
}

const Scratch& scratch() {
  // Made on the first call only; every later input reuses the same directories, limit and hook.
  static Scratch made = [] {
    Scratch s;
    const char* temp = getenv("TMPDIR");
    std::string pattern = std::string(temp != nullptr && temp[0] != '\0' ? temp : "/tmp") + "/morvax-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) broken("couldn't make a scratch directory", pattern);
    s.base = pattern;
    base_to_remove = s.base;
    atexit(remove_base);
    s.scratch = s.base + "/scratch";
    s.sentinel = s.base + "/sentinel";
    if (mkdir(s.scratch.c_str(), 0700) != 0 || mkdir(s.sentinel.c_str(), 0700) != 0) broken("mkdir failed", s.base);
    int keep = open((s.sentinel + "/keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (keep < 0 || write(keep, "keep", 4) != 4) broken("couldn't write", s.sentinel + "/keep");
    close(keep);
    std::string target = s.scratch + "/onefile_fuzz";
    if (target.size() >= sizeof target_directory) broken("TMPDIR too long", target);
    // The size check leaves room for the terminating NUL in the fixed target_directory buffer.
    memcpy(target_directory, target.c_str(), target.size() + 1);
    // A write past the limit fails with EFBIG, as in a launcher.
    (void)signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {file_size_limit, file_size_limit};
    (void)setrlimit(RLIMIT_FSIZE, &limit);
    failure_exit_hook = return_to_target;
    return s;
  }();
  return made;
}

void check_nothing_left(const Scratch& s, const std::bitset<256>& descriptors_before) {
  std::set<std::string> left = names_in(s.scratch);
  // Only the first name left over is reported.
  if (!left.empty()) broken("the target directory was not removed", s.scratch + "/" + *left.begin());
  if (names_in(s.base) != std::set<std::string>{"scratch", "sentinel"}) broken("something appeared beside", s.scratch);
  if (names_in(s.sentinel) != std::set<std::string>{"keep"}) broken("the sentinel changed", s.sentinel);
  struct stat status;
  // lstat, so a link put in the file's place counts as a change; 4 bytes is what scratch() wrote.
  if (lstat((s.sentinel + "/keep").c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 4) {
    broken("the sentinel changed", s.sentinel + "/keep");
  }
  std::bitset<256> now = open_descriptors();
  for (int descriptor = 0; descriptor < 256; descriptor++) {
    if (now[descriptor] == descriptors_before[descriptor]) continue;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    // readlink adds no NUL, so the buffer starts zeroed and is given one byte less than its size.
    char target[4096] = "";
    (void)readlink(link, target, sizeof target - 1);
    broken(now[descriptor] ? "a descriptor was left open" : "a descriptor was closed",
           std::to_string(descriptor) + " " + target);
  }
}

}  // namespace

void unpack_block_in_scratch(const uint8_t* block, size_t size) {
  const Scratch& s = scratch();
  std::bitset<256> descriptors = open_descriptors();
  // Reset for each input, whatever the previous input's launch left in them.
  target_directory_state = target_directory_not_permitted;
  interrupting_signal = 0;
  // The same steps as the launcher's main, up to the program's start.
  if (sigsetjmp(back_to_target, 1) == 0) {
    check_payload_header(block, size);
    start_payload_reader();
    permit_target_directory();
    set_payload_input(block + payload_header_size, size - payload_header_size, false);
    EntryStreamPosition position;
    unpack_entry_stream(&position);
  }
  // Only a target directory this launch created has a descriptor to close after it is removed.
  bool created = target_directory_state == target_directory_created;
  remove_target_directory();
  if (created) close(target_directory_descriptor());
  reset_unpacking();
  stop_payload_reader();
  // Runs after every cleanup step, so anything it finds is something that cleanup left.
  check_nothing_left(s, descriptors);
}
