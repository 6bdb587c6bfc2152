// What the kernel tells of a directory, through its system calls
// themselves (the same with every C library): the identity that names one
// directory on one mounted file system, listings of its entries, and the
// rename that never replaces. Async-signal-safe, every one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct DirectoryIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t mount;  // the mount's id, 0 where the kernel does not tell it
};

// Reads the identity of an open directory; false when it cannot be read.
bool identify_directory(int directory, DirectoryIdentity* identity);

// The same directory: device and inode, and the mount where both tell it.
bool same_directory(const DirectoryIdentity& a, const DirectoryIdentity& b);

// One entry of a listing, as getdents64 writes it.
struct DirectoryEntry {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The next entries of an open directory into buffer; bytes written, 0 at
// the end, -1 with errno.
ssize_t read_directory_entries(int directory, void* buffer, size_t size);

// A listing of an open directory, from where its offset stands, read into
// the caller's buffer one getdents64 at a time (no heap, nothing kept
// elsewhere: listings of several directories can be under way at once).
struct DirectoryListing {
  int directory;
  char* buffer;
  size_t size;
  // The bytes the last read gave and the next entry's place among them.
  size_t length;
  size_t next;
  // 0 while listing and after the end; the errno of a failed read.
  int error;
};

// Starts listing directory through buffer (size bytes, aligned for a
// DirectoryEntry; 8 KiB holds some hundred entries a read).
void start_directory_listing(DirectoryListing* listing, int directory, void* buffer, size_t size);

// The next entry but "." and "..", valid until the next call; nullptr at
// the end, or on a failed read with listing->error set (an interrupted
// read is read again).
const DirectoryEntry* next_directory_entry(DirectoryListing* listing);

// Renames from (in from_parent) to to (in to_parent), never over what
// stands at to (renameat2's RENAME_NOREPLACE; EEXIST then). Where the
// kernel (before 3.15) or the file system lacks it: a look at to, then
// renameat, which an object made at to in between would be replaced by.
// 0, or -1 with errno.
long rename_without_replacing(int from_parent, const char* from, int to_parent, const char* to);

inline bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Directories are opened so: never through a link, never inherited.
constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
