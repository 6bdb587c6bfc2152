// Entry unpacking: turns one payload entry into a regular file or a
// symbolic link below the target directory. Everything is created relative
// to an open descriptor of the target directory and never through a
// symbolic link (its parent entered as payload/parent_levels.h says);
// names that would leave the directory are refused.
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

// Creates the target directory for the first entry (base/target_directory.h)
// and returns its descriptor; a refusal ends the launch with its message.
int create_target_directory_for_unpacking();

// Closes the descriptors that unpacking keeps open (but the target
// directory's, which holds its lock) and ends the thread that writes a
// large one-frame block's files beside the decoder, if one ran: nothing of
// the unpack runs after it. Before stop_payload_reader: that thread makes
// the decoder's history present.
void finish_unpacking();

// Back to the state before the first entry, after a failure too: closes
// every descriptor the unpacker opened but the target directory's. For a
// process that unpacks more than one payload (the fuzz targets).
void reset_unpacking();
