// Entry unpacking: turns one payload entry into a regular file or a
// symbolic link below the target directory. Everything is created relative
// to an open descriptor of the target directory and never through a
// symbolic link; names that would leave the directory are refused.
#pragma once

#include <cstddef>

// Reads a NUL-terminated text of at most entry_name_capacity - 1 bytes into
// entry_name; a longer one is refused (link_target says which message).
void read_entry_text(bool link_target);

// Unpacks the entry whose name is in entry_name; the reader stands at its
// flags byte. Returns only on success.
void unpack_entry();

// Creates every missing directory above the last component of path
// (path-based; used for the ancestors of the target directory).
void create_parent_directories(const char* path);

// Makes the directory name inside parent_directory (a descriptor, or
// AT_FDCWD) unless the cache knows key. True when it is known, exists, or
// was just made.
bool make_directory_cached(int parent_directory, const char* name, const char* key);

// Closes the descriptors that unpacking keeps open.
void finish_unpacking();
