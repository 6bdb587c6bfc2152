#include "base/cache_record_format.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/prefault.h"

// On a page boundary: a record of up to 4 KiB then costs one page fault.
alignas(4096) MORVAX_COLD_DATA char record[record_capacity];

// statx's own layout up to the birth time.
BirthTime birth_time_of(int directory) {
  struct {
    uint32_t mask;
    uint32_t block_size;
    uint64_t attributes;
    uint32_t links;
    uint32_t user;
    uint32_t group;
    uint16_t mode;
    uint16_t spare;
    uint64_t inode;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    int64_t access_seconds;
    uint32_t access_nanoseconds;
    int32_t reserved;
    int64_t birth_seconds;
    uint32_t birth_nanoseconds;
    int32_t birth_reserved;
    char rest[160];
  } status;
  constexpr unsigned statx_birth_time = 0x800;
  if (syscall(SYS_statx, directory, "", AT_EMPTY_PATH, statx_birth_time, &status) != 0 ||
      (status.mask & statx_birth_time) == 0) {
    return {0, 0};
  }
  return {status.birth_seconds, status.birth_nanoseconds};
}

namespace {

// The record's own digest, of 8-byte words: four lanes take the words in
// turn, each word put into its lane by an xor, a rotation and a
// multiplication by an odd constant, each of which changes the lane one to
// one, so that a change of any one word always changes the result (the
// lanes are mixed into it the same way, then spread by a finalizer). It tells a record damaged or cut short, as the
// block's digest does its block, not a deliberate change. Its own, not XXH3's or XXH64's, which would add 1 to 8 KiB of
// code to an image that must stay small (the aarch64 one below 192 KiB); the lanes keep it near a word a cycle.
struct RecordDigest {
  uint64_t lanes[4];
  uint64_t words;
};

uint64_t mix(uint64_t state, uint64_t word) {
  state ^= word;
  return ((state << 29) | (state >> 35)) * 0xbf58476d1ce4e5b9ull;
}

// length a multiple of 8.
void digest_words(RecordDigest* digest, const void* bytes, size_t length) {
  const char* from = static_cast<const char*>(bytes);
  for (size_t at = 0; at < length; at += 8) {
    uint64_t word;
    memcpy(&word, from + at, sizeof word);
    uint64_t* lane = &digest->lanes[digest->words++ & 3];
    *lane = mix(*lane, word);
  }
}

}  // namespace

const char* bytes_at(RecordReader* reader, uint64_t offset, size_t count) {
  if (offset > reader->size || count > reader->size - offset) return nullptr;
  if (offset >= reader->start && offset + count <= reader->start + reader->length) {
    return record + (offset - reader->start);
  }
  size_t kept = 0;
  if (offset >= reader->start && offset < reader->start + reader->length) {
    kept = static_cast<size_t>(reader->start + reader->length - offset);
    memmove(record, record + (offset - reader->start), kept);
  }
  reader->start = offset;
  reader->length = kept;
  while (reader->length < count) {
    uint64_t left = reader->size - offset - reader->length;
    size_t room = record_capacity - reader->length;
    size_t wanted = left < room ? static_cast<size_t>(left) : room;
    ssize_t got = pread(reader->file, record + reader->length, wanted, static_cast<off_t>(offset + reader->length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    reader->length += static_cast<size_t>(got);
  }
  return record;
}

bool cache_record_digest(RecordReader* reader, uint64_t entries_end, uint64_t length, uint64_t* result) {
  RecordDigest digest = {{0, 0, 0, 0}, 0};
  const char* bytes = bytes_at(reader, 0, named_length);
  if (bytes == nullptr) return false;
  digest_words(&digest, bytes, named_length);
  for (uint64_t offset = sizeof(RecordHead); offset < entries_end;) {
    RecordEntryHead entry;
    bytes = bytes_at(reader, offset, sizeof entry);
    if (bytes == nullptr) return false;
    memcpy(&entry, bytes, sizeof entry);
    uint64_t next = entry_end(offset, entry);
    if (next > entries_end) return false;
    for (uint64_t from = offset + entry_lengths_offset; from < next;) {
      size_t piece = next - from < record_capacity ? static_cast<size_t>(next - from) : record_capacity;
      bytes = bytes_at(reader, from, piece);
      if (bytes == nullptr) return false;
      digest_words(&digest, bytes, piece);
      from += piece;
    }
    offset = next;
  }
  digest_words(&digest, &length, sizeof length);
  uint64_t combined = digest.words;
  for (uint64_t lane : digest.lanes) combined = mix(combined, lane);
  combined ^= combined >> 31;
  combined *= 0x94d049bb133111ebull;
  *result = combined ^ (combined >> 29);
  return true;
}
