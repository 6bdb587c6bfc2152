// What the `morvax` command asks of the launcher's unpacker when it reads
// a block with it (cli/launch_check.h): to check without creating
// anything, and to be told of each entry and time it reads. A launch never
// sets them; they stay apart from the unpacker's own contract
// (payload/unpack.h) for that.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
