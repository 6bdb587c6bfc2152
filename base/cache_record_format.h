// The encoding of a cached directory's record (base/cache_record.h): its
// layout, its own digest, the fixed buffer it is read and written through,
// and the tree's birth time that its head holds. Shared by the record's
// reading (base/cache_record.cpp) and its writing
// (base/cache_record_writer.cpp); nothing else of the launcher looks
// inside a record. Allocates nothing; reports nothing.
//
// The record: a head, then one entry per directory of the tree, the tree
// itself first as ".", in the order a breadth-first listing meets them,
// then its end. Each entry is its head, its path in the tree and a NUL,
// then its names: for each, a kind ('d' directory, 'l' symbolic link, 'f'
// anything else), the name and a NUL; then zeros to the next multiple of 8
// bytes, so that every entry and every word of it is aligned. Written and
// read on the same machine, in its byte order.
//
// The end's digest (cache_record_digest below) covers what the record
// says: the head's first 32 bytes, each entry but its first 16 bytes (its
// change time), and the record's length. Not the times a launch rewrites in
// place (each entry's change time, the swept parent's time): another launch
// that reads the record meanwhile then finds it whole with either time, and
// either leads it to the same answer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

struct RecordHead {
  // "morvaxc" and the format's digit: every format so far begins with
  // these, the block's digest, the device and the inode.
  char magic[8];
  uint64_t digest;
  uint64_t device;
  uint64_t inode;
  // The tree's birth time, where the file system tells it (else 0): an
  // inode number is given again once its directory is gone, the birth time
  // of a directory made later never.
  int64_t birth_seconds;
  int64_t birth_nanoseconds;
  // The parent's modification time when a sweep last left it clean; 0
  // until one has.
  int64_t swept_parent_seconds;
  int64_t swept_parent_nanoseconds;
};
struct RecordEntryHead {
  int64_t change_seconds;
  int64_t change_nanoseconds;
  uint32_t names_length;
  uint16_t path_length;
  uint16_t unused;
};
struct RecordEnd {
  char mark[8];
  // The whole record's, the end included.
  uint64_t length;
  uint64_t digest;
};
constexpr char record_magic[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'c', '4'};
constexpr size_t magic_family_length = 7;
// What the digest covers of the head, and what every earlier format
// holds: up to the inode.
constexpr size_t named_length = offsetof(RecordHead, swept_parent_seconds);
constexpr size_t earlier_named_length = offsetof(RecordHead, birth_seconds);
constexpr char end_mark[8] = {'m', 'o', 'r', 'v', 'a', 'x', 'e', '4'};
constexpr size_t entry_lengths_offset = offsetof(RecordEntryHead, names_length);
// A Python installation with numpy (2,800 entries) takes about 70 KiB: read
// at once. A larger record is read and written through it in pieces.
constexpr size_t record_capacity = 1 << 20;
// A name, its kind and its NUL.
constexpr size_t name_room = 257;
constexpr size_t path_room = 4096;

// The one buffer records are read and written through. Only the main flow
// reads or writes a record, once per launch; the pages are touched only as
// far as a record reaches.
extern char record[record_capacity];

// Where the entry at offset ends, the next one begins.
inline uint64_t entry_end(uint64_t offset, const RecordEntryHead& entry) {
  return offset + sizeof entry + ((entry.path_length + 1u + uint64_t{entry.names_length} + 7) & ~uint64_t{7});
}

// The birth time of the open directory, {0, 0} where the file system or
// the kernel does not tell it.
struct BirthTime {
  int64_t seconds;
  int64_t nanoseconds;
};
BirthTime birth_time_of(int directory);

// A record file being read through the buffer: it holds the file's bytes
// from start on, length of them.
struct RecordReader {
  int file;
  uint64_t size;
  uint64_t start;
  size_t length;
};

// The count bytes (at most the buffer's capacity) at offset, read into the
// buffer unless there already; null when the file ends before them or
// cannot be read.
const char* bytes_at(RecordReader* reader, uint64_t offset, size_t count);

// The digest of the record, whose entries end at entries_end and which is
// length bytes long with its end; false when its entries do not end there
// or it cannot be read.
bool cache_record_digest(RecordReader* reader, uint64_t entries_end, uint64_t length, uint64_t* result);

// The kind a record gives what status describes.
inline char record_kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return 'd';
  if (S_ISLNK(status.st_mode)) return 'l';
  return 'f';
}
