// Reading a payload block with the launcher's own code: its header test,
// stream reader and entry rules, in a child process, since every failure of
// that code ends the process it runs in. `morvax build` checks blocks so,
// `morvax list` lists them and `morvax extract` unpacks them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/launcher_image.h"
#include "payload/unpack.h"
#include "payload/unpack_check.h"

// A payload block mapped read-only from a file that is either a bare block
// or a launcher (whose block is found where `morvax build` put it). Every
// read of it is a read of the one mapping: a file replaced at its name
// meanwhile is never seen.
class BlockFile {
 public:
  // Throws Failure when path cannot be read or is neither.
  explicit BlockFile(const std::string& path);
  // The whole of the regular file open as file (which the caller keeps),
  // whatever it holds, as the block: what `morvax build` reads. path names
  // it in messages. Throws Failure when it cannot be mapped.
  BlockFile(int file, const std::string& path);
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;
  ~BlockFile();

  const unsigned char* block() const { return block_; }
  uint64_t size() const { return size_; }
  bool in_launcher() const { return in_launcher_; }
  // What the launcher's payload segment says; only for in_launcher().
  const LauncherBlock& launcher() const { return launcher_; }
  // The XXH3 64-bit digest of the block's bytes, as a launcher checks it.
  uint64_t digest() const;
  // A launch compares the block with the digest its launcher stores before
  // it decodes anything: the launcher's message when they differ, else
  // empty. Launchers of the first layout and bare blocks carry no digest.
  std::string damage() const;

 private:
  void map(int file, const std::string& path);
  void* mapping_ = nullptr;
  size_t mapping_length_ = 0;
  const unsigned char* block_ = nullptr;
  uint64_t size_ = 0;
  bool in_launcher_ = false;
  LauncherBlock launcher_;
};

struct ReaderOutcome {
  // The child read what it was given to read and exited 0.
  bool succeeded = false;
  // The launcher code refused the block: it ended the child with its
  // failure status and message.
  bool refused = false;
  // What the child printed, one line per failure report, without the
  // trailing newline.
  std::string message;
  // How far the entry stream was read.
  EntryStreamPosition position = {0, 0};
  int wait_status = 0;
};

// Runs body in a child process that starts with the launcher's reader
// state untouched; body gets the position to keep current and must end
// with _exit(0) or through one of the launcher's failure exits. With
// relay_signals, SIGINT, SIGTERM, SIGQUIT and SIGHUP sent to this process
// while the child runs are passed on to it, and a child that ends by a
// signal is an outcome, not a failure. Throws Failure, naming what, when
// the child cannot be run or ends otherwise than by success or refusal.
ReaderOutcome run_launcher_reader(const std::function<void(EntryStreamPosition*)>& body, const std::string& what,
                                  bool relay_signals = false);

// In such a child: the launcher's own steps from the header test of block to
// the entry stream's terminator, each entry unpacked or, with
// unpack_checks_only, only read and checked. Returns only on success.
void read_block_as_launcher(const unsigned char* block, uint64_t size, EntryStreamPosition* position);

// "entry N, at byte X of the entry stream"
std::string describe_position(const EntryStreamPosition& position);

// An entry as the launcher's reader read it whole, and where it began.
struct ReadEntry {
  std::string name;
  unsigned char flags = 0;
  uint64_t size = 0;
  std::string target;
  EntryStreamPosition position = {0, 0};
  // A regular file's modification time, when the times table gives one.
  bool timed = false;
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // A regular file's first bytes (up to 64).
  std::string head;
  bool is_link() const;
  bool executable() const;
};

// A record of the times table as the launcher's reader let it through.
struct TimeRecord {
  std::string name;
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

struct BlockReading {
  ReaderOutcome outcome;
  // Every entry read whole, in stream order, with the times the table
  // gives them.
  std::vector<ReadEntry> entries;
  // The times table's records, in its order, and whether it has any.
  std::vector<TimeRecord> time_records;
  bool times = false;
};

// Reads the whole block in such a child, creating nothing, with directory
// standing for the target directory in the launcher's messages; what is
// the phrase for a failure to run the child ("list 'x'").
BlockReading read_entries_as_launcher(const BlockFile& file, const char* directory, const std::string& what);

// The first entry as the launcher's reader read it whole: the program a
// launcher of the block runs, and, for a regular file, its first bytes
// (up to 64), which tell the machine an ELF file is for.
struct FirstEntry {
  std::string name;
  bool is_link = false;
  std::string head;
};

// What a whole read of a block found.
struct BlockCheck {
  FirstEntry first;
  uint64_t entry_count = 0;
  uint64_t stream_length = 0;  // the terminator included
  // What the unpacked tree takes on disk, for the launch's check of free
  // space and inodes: 4 KiB blocks (each file rounded up, one for each
  // directory and link) and inodes (each entry, directory and the target
  // directory itself).
  uint64_t room_blocks = 0;
  uint64_t room_inodes = 0;
  // When the main program is an ELF file and other ELF files of the tree
  // are for another machine (x86-64 libraries beside an aarch64 main): one
  // line that names them, for build to warn with; empty otherwise.
  std::string mixed_machines;
};

// Throws Failure, with the launcher's message and where in the entry
// stream it failed, unless a launcher carrying the block of file would
// unpack it (given room on disk and a target directory within limits).
// shown names the block in messages.
BlockCheck check_block_as_launcher(const BlockFile& file, const std::string& shown);

// The first entry, read as a launcher reads it, for a block that is not
// checked whole. Throws Failure when the block holds none or cannot be
// read that far; shown names the block in messages.
FirstEntry first_entry_as_launcher(const BlockFile& file, const std::string& shown);
