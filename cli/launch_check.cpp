#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "cli/launch_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/target_directory.h"
#include "cli/architecture.h"
#include "cli/common.h"
#include "cli/launcher_image.h"
#include "cli/unpack_model.h"
#include "paths/path_template.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload/frames.h"
#include "payload/parallel_unpack.h"
#include "payload/reader.h"
#include "payload_data/payload_segment.h"

BlockFile::BlockFile(const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) fail_errno("couldn't read '" + path + "'");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{file};
  map(file, path);
  const unsigned char* bytes = static_cast<const unsigned char*>(mapping_);
  if (mapping_length_ >= payload_header_size && memcmp(bytes, payload_header, payload_header_size) == 0) {
    block_ = bytes;
    size_ = mapping_length_;
    return;
  }
  LauncherBlock found;
  std::string why = find_launcher_block(bytes, mapping_length_, &found);
  if (!why.empty()) {
    if (mapping_ != nullptr) munmap(mapping_, mapping_length_);
    throw Failure("'" + path + "' is neither a payload block (it does not begin with \"VOQ\") nor a launcher (" + why +
                  ")");
  }
  block_ = bytes + found.offset;
  size_ = found.length;
  in_launcher_ = true;
  launcher_ = std::move(found);
}

BlockFile::BlockFile(int file, const std::string& path) {
  map(file, path);
  block_ = static_cast<const unsigned char*>(mapping_);
  size_ = mapping_length_;
}

// Maps the whole of file, a regular file, read-only: a private mapping of
// the file open now, whichever file its name comes to stand for.
void BlockFile::map(int file, const std::string& path) {
  struct stat status;
  if (fstat(file, &status) != 0) fail_errno("couldn't read '" + path + "'");
  if (!S_ISREG(status.st_mode)) throw Failure("'" + path + "' is not a regular file");
  mapping_length_ = static_cast<size_t>(status.st_size);
  if (mapping_length_ == 0) return;
  void* address = mmap(nullptr, mapping_length_, PROT_READ, MAP_PRIVATE, file, 0);
  if (address == MAP_FAILED) fail_errno("couldn't read '" + path + "'");
  mapping_ = address;
}

uint64_t BlockFile::digest() const { return payload_digest(block_, size_, false); }

std::string BlockFile::damage() const {
  if (!in_launcher_ || launcher_.layout == 0) return "";
  if (digest() == launcher_.description.digest) return "";
  return block_damaged_message;
}

bool ReadEntry::is_link() const { return (flags & entry_flag_symlink) != 0; }
bool ReadEntry::executable() const { return !is_link() && (flags & entry_flag_executable) != 0; }

BlockFile::~BlockFile() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_length_);
}

void read_block_as_launcher(const unsigned char* block, uint64_t size, EntryStreamPosition* position) {
  check_payload_header(block, size);
  // The input first, as a launch sets it: the reader sizes its memory by it.
  set_payload_input(block + payload_header_size, size - payload_header_size, false);
  start_payload_reader();
  unpack_entry_stream(position);
}

std::string describe_position(const EntryStreamPosition& position) {
  return "entry " + std::to_string(position.entry) + ", at byte " + std::to_string(position.offset) +
         " of the entry stream";
}

namespace {

volatile pid_t relayed_child = 0;

// Async-signal-safe: passes the signal on to the child.
void relay_to_child(int signal_number) {
  int saved = errno;
  if (relayed_child > 0) kill(relayed_child, signal_number);
  errno = saved;
}

constexpr int relayed_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

}  // namespace

ReaderOutcome run_launcher_reader(const std::function<void(EntryStreamPosition*)>& body, const std::string& what,
                                  bool relay_signals) {
  Mapping shared;
  shared.length = sizeof(EntryStreamPosition);
  shared.address = mmap(nullptr, shared.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared.address == MAP_FAILED) fail_errno("couldn't " + what);
  auto* position = new (shared.address) EntryStreamPosition{0, 0};

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("couldn't " + what);
  fflush(nullptr);
  // The relay is in place before the child exists, with the signals held
  // back until its pid is known: one sent as soon as the child has started
  // reaches it, not this process's default action.
  constexpr size_t relayed_count = sizeof relayed_signals / sizeof relayed_signals[0];
  struct sigaction previous[relayed_count];
  sigset_t relayed_set, previous_mask;
  sigemptyset(&relayed_set);
  for (int signal_number : relayed_signals) sigaddset(&relayed_set, signal_number);
  if (relay_signals) {
    sigprocmask(SIG_BLOCK, &relayed_set, &previous_mask);
    relayed_child = 0;
    struct sigaction relay = {};
    relay.sa_handler = relay_to_child;
    relay.sa_flags = SA_RESTART;
    sigemptyset(&relay.sa_mask);
    for (size_t i = 0; i < relayed_count; i++) {
      sigaction(relayed_signals[i], nullptr, &previous[i]);
      // One ignored when this command started stays ignored.
      if (previous[i].sa_handler != SIG_IGN) sigaction(relayed_signals[i], &relay, nullptr);
    }
  }
  auto restore_signals = [&]() {
    if (!relay_signals) return;
    for (size_t i = 0; i < relayed_count; i++) sigaction(relayed_signals[i], &previous[i], nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  };
  pid_t child = fork();
  if (child < 0) {
    int error_number = errno;
    restore_signals();
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    errno = error_number;
    fail_errno("couldn't " + what);
  }
  if (child == 0) {
    // The dispositions and the mask this command started with.
    restore_signals();
    dup2(pipe_ends[1], STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    body(position);
    _exit(0);
  }
  close(pipe_ends[1]);
  if (relay_signals) {
    relayed_child = child;
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  ReaderOutcome outcome;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.message.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int wait_error = 0;
  while (waitpid(child, &outcome.wait_status, 0) < 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }
  if (relay_signals) {
    restore_signals();
    relayed_child = 0;
  }
  if (wait_error != 0) {
    errno = wait_error;
    fail_errno("couldn't " + what);
  }
  while (!outcome.message.empty() && outcome.message.back() == '\n') outcome.message.pop_back();
  outcome.position = *position;
  outcome.succeeded = WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0;
  outcome.refused = WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 2 && !outcome.message.empty();
  if (!outcome.succeeded && !outcome.refused && !(relay_signals && WIFSIGNALED(outcome.wait_status))) {
    throw Failure("couldn't " + what + ": it ended " +
                  (WIFSIGNALED(outcome.wait_status)
                       ? "by signal " + std::to_string(WTERMSIG(outcome.wait_status))
                       : "with status " + std::to_string(WEXITSTATUS(outcome.wait_status))) +
                  (outcome.message.empty() ? "" : ": " + outcome.message));
  }
  return outcome;
}

namespace {

// Entry paths in the launcher's messages begin with its directory, which
// only a launch names.
constexpr const char* placeholder_directory = built_in_target_template;

// In the child that reads the first entry: what it found, in memory
// shared with the command.
struct SharedFirstEntry {
  bool found;
  bool is_link;
  char name[entry_name_capacity];
  size_t head_length;
  unsigned char head[entry_head_capacity];
};
SharedFirstEntry* first_destination = nullptr;

void take_first_and_stop(const char* name, unsigned char flags, uint64_t) {
  strcpy(first_destination->name, name);
  first_destination->is_link = (flags & entry_flag_symlink) != 0;
  first_destination->head_length = first_destination->is_link ? 0 : entry_head_length;
  memcpy(first_destination->head, entry_head, first_destination->head_length);
  first_destination->found = true;
  _exit(0);
}

}  // namespace

FirstEntry first_entry_as_launcher(const BlockFile& file, const std::string& shown) {
  const unsigned char* bytes = file.block();
  const uint64_t length = file.size();
  Mapping shared;
  shared.length = sizeof(SharedFirstEntry);
  shared.address = mmap(nullptr, shared.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared.address == MAP_FAILED) fail_errno("couldn't read '" + shown + "'");
  auto* found = new (shared.address) SharedFirstEntry{};
  ReaderOutcome outcome = run_launcher_reader(
      [&](EntryStreamPosition* position) {
        strcpy(target_directory, placeholder_directory);
        unpack_checks_only = true;
        first_destination = found;
        entry_read_hook = take_first_and_stop;
        read_block_as_launcher(bytes, length, position);
      },
      "read '" + shown + "'");
  if (!outcome.succeeded || !found->found) {
    throw Failure("couldn't read the first entry's name from '" + shown + "'" +
                  (outcome.message.empty() ? "" : ": " + outcome.message.substr(0, outcome.message.find('\n'))));
  }
  FirstEntry first;
  first.name = found->name;
  first.is_link = found->is_link;
  first.head.assign(reinterpret_cast<const char*>(found->head), found->head_length);
  return first;
}

namespace {

// --- In the child: each entry the launcher's reader has read whole goes to
// the record file as its entry number and offset, name length, name,
// flags, size, target length, target.

int record_file = -1;
EntryStreamPosition* record_position = nullptr;

// All count bytes to file, or the child ends.
void write_whole(int file, const void* bytes, size_t count) {
  if (!write_fully(file, bytes, count)) _exit(3);
}

// One write per entry: a block may hold hundreds of thousands. A regular
// file's record ends with its first bytes.
void record_entry(const char* name, unsigned char flags, uint64_t size) {
  static unsigned char
      record[sizeof(EntryStreamPosition) + 3 * sizeof(uint32_t) + 2 * entry_name_capacity + 9 + entry_head_capacity];
  uint32_t name_length = static_cast<uint32_t>(strlen(name));
  const bool link = (flags & entry_flag_symlink) != 0;
  const char* target = link ? entry_name : "";
  uint32_t target_length = static_cast<uint32_t>(strlen(target));
  uint32_t head_length = link ? 0 : static_cast<uint32_t>(entry_head_length);
  size_t at = 0;
  auto put = [&](const void* bytes, size_t count) {
    memcpy(record + at, bytes, count);
    at += count;
  };
  put(record_position, sizeof *record_position);
  put(&name_length, sizeof name_length);
  put(name, name_length);
  put(&flags, 1);
  put(&size, sizeof size);
  put(&target_length, sizeof target_length);
  put(target, target_length);
  put(&head_length, sizeof head_length);
  put(entry_head, head_length);
  write_whole(record_file, record, at);
}

// --- In the parent.

// Everything the child wrote to file; what names it in the message.
std::vector<char> read_back(int file, const std::string& what) {
  std::vector<char> bytes;
  char buffer[65536];
  if (lseek(file, 0, SEEK_SET) != 0) fail_errno("couldn't read the " + what + " back");
  for (;;) {
    ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("couldn't read the " + what + " back");
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

std::vector<ReadEntry> read_records(int file) {
  std::vector<char> bytes = read_back(file, "entries");
  std::vector<ReadEntry> entries;
  size_t at = 0;
  auto take = [&](void* destination, size_t count) {
    if (count > bytes.size() - at) throw Failure("couldn't read the entries back: a record is cut short");
    memcpy(destination, bytes.data() + at, count);
    at += count;
  };
  auto take_text = [&](std::string* text) {
    uint32_t length;
    take(&length, sizeof length);
    text->resize(length);
    take(text->data(), length);
  };
  while (at < bytes.size()) {
    ReadEntry entry;
    take(&entry.position, sizeof entry.position);
    take_text(&entry.name);
    take(&entry.flags, 1);
    take(&entry.size, sizeof entry.size);
    take_text(&entry.target);
    take_text(&entry.head);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

namespace {

// In the child: each record of the times table the launcher's reader let
// through goes to time_file as its name length, name, seconds and
// nanoseconds. What a launch does with the name is the parent's to judge
// (UnpackModel::time_record), against the whole tree.
int time_file = -1;

void record_time(const char* name, int64_t seconds, uint32_t nanoseconds) {
  static unsigned char record[sizeof(uint32_t) + entry_name_capacity + sizeof seconds + sizeof nanoseconds];
  uint32_t name_length = static_cast<uint32_t>(strlen(name));
  size_t at = 0;
  auto put = [&](const void* bytes, size_t count) {
    memcpy(record + at, bytes, count);
    at += count;
  };
  put(&name_length, sizeof name_length);
  put(name, name_length);
  put(&seconds, sizeof seconds);
  put(&nanoseconds, sizeof nanoseconds);
  write_whole(time_file, record, at);
}

// In the parent.
std::vector<TimeRecord> read_time_records(int file) {
  const std::vector<char> bytes = read_back(file, "times");
  std::vector<TimeRecord> records;
  size_t at = 0;
  auto take = [&](void* destination, size_t count) {
    if (count > bytes.size() - at) throw Failure("couldn't read the times back: a record is cut short");
    memcpy(destination, bytes.data() + at, count);
    at += count;
  };
  while (at < bytes.size()) {
    TimeRecord record;
    uint32_t length;
    take(&length, sizeof length);
    record.name.resize(length);
    take(record.name.data(), length);
    take(&record.seconds, sizeof record.seconds);
    take(&record.nanoseconds, sizeof record.nanoseconds);
    records.push_back(std::move(record));
  }
  return records;
}

// Gives each regular file the time a launch leaves it with: the last
// record's that names it. Only the last entry of a name stands in the tree.
void give_times(const std::vector<TimeRecord>& records, std::vector<ReadEntry>* entries) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries->size(); i++) last[(*entries)[i].name] = i;
  for (const TimeRecord& record : records) {
    auto found = last.find(record.name);
    if (found == last.end()) continue;
    ReadEntry& entry = (*entries)[found->second];
    if (entry.is_link()) continue;
    entry.timed = true;
    entry.seconds = record.seconds;
    entry.nanoseconds = record.nanoseconds;
  }
}

}  // namespace

BlockReading read_entries_as_launcher(const BlockFile& file, const char* directory, const std::string& what) {
  const unsigned char* bytes = file.block();
  const uint64_t length = file.size();
  int records = memfd_create("morvax-entries", MFD_CLOEXEC);
  if (records < 0) fail_errno("couldn't " + what);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{records};
  int times = memfd_create("morvax-times", MFD_CLOEXEC);
  if (times < 0) fail_errno("couldn't " + what);
  Closer times_closer{times};
  BlockReading reading;
  reading.outcome = run_launcher_reader(
      [&](EntryStreamPosition* position) {
        strcpy(target_directory, directory);
        unpack_checks_only = true;
        record_file = records;
        record_position = position;
        entry_read_hook = record_entry;
        entry_time_hook = record_time;
        time_file = times;
        read_block_as_launcher(bytes, length, position);
      },
      what);
  reading.entries = read_records(records);
  reading.time_records = read_time_records(times);
  give_times(reading.time_records, &reading.entries);
  reading.times = !reading.time_records.empty();
  return reading;
}

namespace {

// A file system keeps a short link in its inode and a long one in a block:
// one block each, as for a directory. Names given twice count twice: a
// launch never needs more.
void count_room(const std::vector<ReadEntry>& entries, BlockCheck* check) {
  std::set<std::string> directories;
  uint64_t blocks = 0;
  for (const ReadEntry& entry : entries) {
    blocks += entry.is_link() ? 1 : (entry.size + payload_room_block_size - 1) / payload_room_block_size;
    for (size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1)) {
      directories.insert(entry.name.substr(0, slash));
    }
  }
  // The target directory itself is one more.
  check->room_blocks = blocks + directories.size() + 1;
  check->room_inodes = entries.size() + directories.size() + 1;
}

// The ELF files of the tree whose machine is not the main program's: a
// launcher runs the main program on its machine, where those cannot load.
// Only the main program as the first entry itself tells (a link to it is
// left alone).
std::string mixed_machines_of(const std::vector<ReadEntry>& entries) {
  auto identity_of = [](const ReadEntry& entry, ElfIdentity* identity) {
    return !entry.is_link() &&
           read_elf_identity(reinterpret_cast<const unsigned char*>(entry.head.data()), entry.head.size(), identity);
  };
  ElfIdentity main;
  if (entries.empty() || !identity_of(entries[0], &main)) return "";
  std::map<std::string, std::vector<std::string>> foreign;  // by machine
  for (size_t i = 1; i < entries.size(); i++) {
    ElfIdentity other;
    if (!identity_of(entries[i], &other)) continue;
    if (other.machine == main.machine && other.is_64_bit == main.is_64_bit &&
        other.is_little_endian == main.is_little_endian) {
      continue;
    }
    foreign[elf_machine_description(other)].push_back(launcher_escaped(entries[i].name));
  }
  if (foreign.empty()) return "";
  std::string line = "the main program '" + launcher_escaped(entries[0].name) + "' is for " +
                     elf_machine_description(main) +
                     ", but the tree holds ELF files for another machine, which it "
                     "cannot load:";
  constexpr size_t most_named = 5;
  for (const auto& [machine, names] : foreign) {
    line += " " + machine + " (";
    for (size_t i = 0; i < names.size() && i < most_named; i++) line += (i == 0 ? "'" : ", '") + names[i] + "'";
    if (names.size() > most_named) line += " and " + std::to_string(names.size() - most_named) + " more";
    line += ")";
  }
  return line;
}

// A block cut into frames: its index must hold together, and each frame,
// decoded on its own from the state its record gives, must end in the
// state of the next record, as a launch checks them (in a child, on one
// thread). A name given twice would be written by two threads at once in
// no set order: refused.
// A launch looks at the index before it decodes anything.
void check_frame_index_holds(const BlockFile& file, const std::string& refused) {
  FrameIndex index;
  if (find_frame_index(file.block(), file.size(), &index) == frame_index_damaged) {
    throw Failure(refused + std::string(block_damaged_message) + " (its frame index does not hold together)");
  }
}

void check_frame_index(const BlockFile& file, const std::string& refused, const std::string& path,
                       const std::vector<ReadEntry>& entries) {
  FrameIndex index;
  if (find_frame_index(file.block(), file.size(), &index) != frame_index_found) return;
  std::set<std::string> names;
  for (const ReadEntry& entry : entries) {
    if (!names.insert(entry.name).second) {
      throw Failure("'" + path + "' is cut into frames and names '" + launcher_escaped(entry.name) +
                    "' twice, which a launch would write on two threads at once");
    }
  }
  ReaderOutcome frames = run_launcher_reader(
      [&](EntryStreamPosition*) {
        strcpy(target_directory, placeholder_directory);
        unpack_checks_only = true;
        check_frames(index);
      },
      "check the frames of '" + path + "'");
  if (!frames.succeeded) {
    throw Failure(refused + frames.message.substr(0, frames.message.find('\n')) + " (in its frames)");
  }
}

}  // namespace

BlockCheck check_block_as_launcher(const BlockFile& file, const std::string& path) {
  const unsigned char* bytes = file.block();
  const uint64_t length = file.size();
  const std::string refused = "'" + path + "' would fail at launch: ";

  // The decoder's own limit, named before it is met.
  ZSTD_frameHeader header;
  if (length > payload_header_size &&
      ZSTD_getFrameHeader(&header, bytes + payload_header_size, length - payload_header_size) == 0 &&
      header.windowSize > (uint64_t{1} << payload_window_log)) {
    throw Failure(refused + block_undecodable_message + " (" + describe_position({1, 0}) + ": the frame's window is " +
                  std::to_string(header.windowSize >> 20) + " MiB, a launcher decodes with at most " +
                  std::to_string((uint64_t{1} << payload_window_log) >> 20) + " MiB)");
  }

  check_frame_index_holds(file, refused);

  // The launcher's steps from the header test to the terminator and the
  // times table after it, with nothing created, and the tree they would
  // build.
  BlockReading reading = read_entries_as_launcher(file, placeholder_directory, "check '" + path + "'");
  const ReaderOutcome& outcome = reading.outcome;
  UnpackModel model(placeholder_directory);
  // The entries read whole all come before the reader's failure, if any:
  // the launcher fails at the first of the two.
  for (const ReadEntry& entry : reading.entries) {
    const UnpackModel::FileHead head{entry.size, entry.head};
    if (auto refusal =
            model.add(entry.name, entry.is_link(), entry.executable(), entry.target, entry.position, &head)) {
      throw Failure(refused + refusal->message + " (" + describe_position(refusal->position) + ")");
    }
  }
  // The times table follows the whole stream, which is then unpacked: its
  // records that the reader let through come before its failure, if any.
  for (size_t i = 0; i < reading.time_records.size(); i++) {
    if (auto refusal = model.time_record(reading.time_records[i].name, outcome.position)) {
      throw Failure(refused + refusal->message + " (record " + std::to_string(i + 1) + " of the times table)");
    }
  }
  if (outcome.succeeded) {
    if (outcome.position.entry == 1) throw Failure(refused + "the entry stream holds no entry, so no program to run");
    check_frame_index(file, refused, path, reading.entries);
    if (auto refusal = model.check_main()) {
      throw Failure(refused + refusal->message + " (" + describe_position(refusal->position) + ": " + refusal->detail +
                    ")");
    }
    // The position is the terminator's.
    BlockCheck check;
    check.first = FirstEntry{reading.entries[0].name, reading.entries[0].is_link(), reading.entries[0].head};
    check.entry_count = outcome.position.entry - 1;
    check.stream_length = outcome.position.offset + 1;
    count_room(reading.entries, &check);
    check.mixed_machines = mixed_machines_of(reading.entries);
    return check;
  }
  // A launcher's failure is one line; keep only the first.
  throw Failure(refused + outcome.message.substr(0, outcome.message.find('\n')) + " (" +
                describe_position(outcome.position) + ")");
}
