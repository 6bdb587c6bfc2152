// The life of the target directory: its name, its creation with a lock
// that lasts as long as the launcher or its program lives, the state that
// tells who may remove it, its mark (base/launch_mark.h), and its removal
// by identity (base/removal_walk.h), at once or, while another process
// still holds it, by a detached copy of the launcher once the last holder
// has gone. The sweep of the leftovers beside it is base/leftover_sweep.h's.
// Everything is done relative to
// the checked directory that holds it. Nothing here ends the launch: the
// unpacker creates the directory and decides on a failure; the clean-up
// and the failure exits remove it. Removal and the state are
// async-signal-safe and allocate nothing, but for the removal of a tree
// the launcher expects to be large, which starts threads first
// (base/removal_threads.h).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "base/path_buffer.h"

// The expanded target directory template; complete before any signal
// handler is installed.
extern char target_directory[path_buffer_capacity];

enum TargetDirectoryState : int {
  // Decoding has not started: a clean-up leaves the path alone.
  target_directory_not_permitted = 0,
  // Decoding has started, the directory does not exist yet.
  target_directory_permitted = 1,
  // This launcher made it; a clean-up removes it.
  target_directory_created = 2,
  // Removed, being removed, published, or given up before it was made:
  // never made again.
  target_directory_finished = 3,
};
extern volatile sig_atomic_t target_directory_state;

// From now on a clean-up removes the target directory (or, before it
// exists, makes sure it is never created).
void permit_target_directory();

// The checked directory that will hold the target directory (and, in the
// cached mode, the cached directory), from the trusted walk
// (base/trusted_path.h). Without one, paths are taken from the working
// directory and nothing is swept.
void adopt_target_parent(int descriptor, bool shared);
int target_parent_descriptor();
// Whether group or others may write it (a launcher built to accept that).
bool target_parent_is_shared();

// Where path (the target directory, or a sibling of it) is opened from:
// returns its last component and sets *directory to the checked parent;
// without one, the whole path and AT_FDCWD.
const char* name_in_target_parent(const char* path, int* directory);

enum TargetCreation {
  target_creation_made,
  // A signal has ended the launch.
  target_creation_interrupted,
  // Something stands at the path already: never unpacked into.
  target_creation_exists,
  // errno tells why.
  target_creation_failed,
};

// Creates the target directory with mode 0700 (less the umask) in its
// parent; refuses a path that exists already. Returns its descriptor, which
// stays open for the life of the launcher and is inherited by the program:
// it holds an exclusive flock, so that the directory is known to be in use
// while either of them runs. Made in a checked parent, the directory
// carries the mark of a launch's (base/launch_mark.h) where its file system
// keeps one. On failure returns
// -1 and says why in *outcome.
int create_target_directory(TargetCreation* outcome);

// The descriptor create_target_directory returned, or -1.
int target_directory_descriptor();

// Renames the target directory to path in the same parent, never over
// what stands there; from then on no clean-up removes it and its lock is
// let go. Returns 0, or the error (EEXIST or ENOTEMPTY when something
// stands there already). With exchange, it trades places with what stands
// at path, in one step (ENOSYS or EINVAL where the kernel or the file
// system cannot).
int publish_target_directory(const char* path, bool exchange = false);

// Called by the launcher's own process alone (never the child of a fork
// in another program, which may only make async-signal-safe calls) once
// it knows the tree it unpacks is large: its removal then empties the
// subtrees on threads before the walk.
void expect_large_target_directory();

// Removes the target directory if this launcher created it and no other
// removal has claimed it; afterwards it is never created. The tree is
// emptied through the descriptor held since its creation; renamed in its
// checked parent meanwhile, the emptied directory goes by its present name
// (read back through /proc and checked by identity), and whatever stands
// at its old path is left alone. Whatever cannot be removed is reported in
// one line on standard error.
void remove_target_directory();

// At the end of a launch whose program has ended: removes the target
// directory as remove_target_directory does, unless a process that
// inherited its descriptor (one the program left running) still holds the
// lock; the directory is then left to it, and a detached copy of the
// launcher (base/detached_process.h) waits for the last holder's end and
// removes it then, by identity, silently (a later launch's sweep, when no
// such process can be made). True when it was removed here.
bool remove_target_directory_unless_held();

// Closes every descriptor but the three standard ones, the target
// directory's and its parent's, so that a failure exit has descriptors left
// to remove with.
void close_descriptors_but_target_directory();
