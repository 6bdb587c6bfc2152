// Entry unpacking: turns one payload entry into a regular file or a
// symbolic link below the target directory. Everything is created relative
// to an open descriptor of the target directory and never through a
// symbolic link; names that would leave the directory are refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/target_directory.h"
#include "payload/format.h"
#include "payload/unpack_rules.h"  // name_stays_inside

// The current entry's name, then, for a link, its target.
extern char entry_name[entry_name_capacity];
// The target directory, "/" and the current entry's name.
extern char entry_path[path_buffer_capacity];
// The first entry's path: the program that is run. Empty until then.
extern char main_executable_path[path_buffer_capacity];

// Set by `morvax build` to check a payload as a launcher would read it:
// every entry is read and its name and limits checked, nothing is created.
extern bool unpack_checks_only;

// Only checked: the first bytes of the last regular file read (up to
// entry_head_capacity, fewer for a shorter file), which tell whether a
// program could start from it at all.
constexpr size_t entry_head_capacity = 64;
extern unsigned char entry_head[entry_head_capacity];
extern size_t entry_head_length;

// Called, when set, once an entry has been read whole (and written, unless
// only checked): its name, its flags and, for a regular file, its size; a
// link's target is then in entry_name. `morvax list` prints entries so.
extern void (*entry_read_hook)(const char* name, unsigned char flags, uint64_t size);

// Called, when set, for each record of the times table after the
// terminator: the name and the modification time it gives.
extern void (*entry_time_hook)(const char* name, int64_t seconds, uint32_t nanoseconds);

// Where the stream loop stands: the current entry's number (the first is 1;
// the terminator counts as the entry after the last) and the stream offset
// of its first byte.
struct EntryStreamPosition {
  uint64_t entry;
  uint64_t offset;
};

// Reads and unpacks entries up to and including the terminator, keeping
// position current, then the times table that may follow it, giving each
// file its modification time. Returns only on success.
void unpack_entry_stream(EntryStreamPosition* position);

// Reads a NUL-terminated text of at most entry_name_capacity - 1 bytes into
// entry_name; a longer one is refused (link_target says which message).
void read_entry_text(bool link_target);

// Unpacks the entry whose name is in entry_name; the reader stands at its
// flags byte. Returns only on success.
void unpack_entry();

// Makes the directory name inside parent_directory (a descriptor) unless
// the cache knows key. True when it is known, exists, or
// was just made.
bool make_directory_cached(int parent_directory, const char* name, const char* key);

// Creates the target directory for the first entry (base/target_directory.h)
// and returns its descriptor; a refusal ends the launch with its message.
int create_target_directory_for_unpacking();

// Closes the descriptors that unpacking keeps open (but the target
// directory's, which holds its lock).
void finish_unpacking();

// Back to the state before the first entry, after a failure too: closes
// every descriptor the unpacker opened but the target directory's and
// forgets the directories it made. For a process that unpacks more than
// one payload (the fuzz targets).
void reset_unpacking();
