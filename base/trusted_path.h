// Directories that nobody but this user (and root) can change. The
// launcher creates its directory only in such a parent: one that another
// user could write to would let them rename the fresh directory between
// the unpacking and the start of the program and put their own in its
// place. The check walks down from "/" by descriptors, so that what it
// checks is what the launcher then creates in: every directory on the way
// must be owned by root or the effective user, and one that group or
// others can write must have the sticky bit; a symbolic link on the way is
// followed only when it is owned by root or the effective user. An owner
// that the user namespace does not map (the overflow uid) counts as root:
// nobody inside the namespace can act as it.
#pragma once

#include <stdint.h>

#include "base/path_buffer.h"

enum TrustProblem : int {
  trust_ok = 0,
  // A component is missing and was not to be created.
  trust_missing,
  // Owned by a user other than root and the effective one.
  trust_foreign_owner,
  // Writable by group, or by others, and not sticky.
  trust_group_writable,
  trust_others_writable,
  // A symbolic link owned by another user.
  trust_foreign_link,
  // A directory was to be made in one that belongs to another user.
  trust_foreign_parent,
  // This user may not search path (the directory above what was to be
  // opened), or may not make a directory in it, with error_number saying
  // why (EACCES, EROFS, ENOSPC...).
  trust_cannot_enter,
  trust_cannot_create,
  // Not a directory, a loop of links, too long, or a system call failed.
  trust_system_error,
};

struct TrustFailure {
  TrustProblem problem;
  uint32_t owner;
  int error_number;
  // The directory or link the problem is with.
  char path[path_buffer_capacity];
};

struct TrustedDirectory {
  // O_PATH, close-on-exec.
  int descriptor;
  // Writable by group or others without the sticky bit, which only a
  // launcher built to accept it takes (the check was told so).
  bool shared;
  // The directories the walk made, for a launch that ends before it uses
  // them: made_in (O_PATH, close-on-exec; -1 when none was made) holds the
  // first, and made_path is the path from it to the last, each one below
  // the one before.
  int made_in;
  char made_path[path_buffer_capacity];
};

// Opens the directory path (absolute, or relative to the working
// directory, whose own path is then checked from "/"), checking it and
// every directory above it. With create_missing, missing directories are
// made on the way with exactly mode 0700 whatever the umask, but never in
// another user's directory that only its owner may write (and made_in and
// made_path say which were made). With allow_shared, a
// directory that group or others can write passes without the sticky bit
// (its owner is still checked). Returns false with *failure filled.
bool open_trusted_directory(const char* path, bool create_missing, bool allow_shared, TrustedDirectory* opened,
                            TrustFailure* failure);

// Removes the directories opened->made_in and made_path name, the last
// first, as far as they are empty, and forgets them; for a launch refused
// before it has put anything in them. Async-signal-safe.
void remove_made_directories(TrustedDirectory* opened);
// Forgets them, leaving them be: the launch goes on in them.
void forget_made_directories(TrustedDirectory* opened);

// The part of the problem's message in brackets, for a line such as
// "Error, '<path>' can be changed by other users (<this>): <fix>.": written
// into text (of capacity bytes).
void describe_trust_problem(const TrustFailure& failure, char* text, uint64_t capacity);
