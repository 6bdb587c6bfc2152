// The removal of a directory's contents by identity, the one way the
// launcher deletes anything.
//
// The contract: given an open directory and the identity it is expected to
// have, the walk removes everything below it and nothing else, whatever
// is renamed, replaced or mounted while it runs.
// - It works relative to directory descriptors, one level at a time and
//   without recursion, and never follows a symbolic link: a link is removed
//   as a link.
// - Every directory it enters is recorded by identity on the way down; it
//   climbs back only through "..", and only into the directory it recorded
//   there. A directory moved out of the tree, or up inside it, stops the
//   walk (stopped), and nothing more is deleted.
// - It never enters another file system, nor another mount of this one.
// - A directory of the tree that refuses the user for lack of permission,
//   and is the user's own on this file system, gets owner access and
//   another try; whatever still stays is skipped from then on (up to
//   removal_skip_limit directories, where the walk ends) and named by the
//   first error.
// - What vanishes while it runs (another removal of the same tree) counts
//   as removed, never as an error.
// - A tree deeper than the levels it records is removed too: a directory
//   below the deepest level moves up into the top, inside the tree.
// - It allocates nothing and calls only async-signal-safe functions.
#pragma once

#include <stdint.h>

#include "base/directory_identity.h"
#include "base/path_buffer.h"

// Deepest level the walk records: the deepest directory the unpacker can
// make ("a/" per level in a path of 4095 characters). A directory below it
// is moved up into the top (as "morvax-deep-<n>") and removed from there.
constexpr int removal_depth_limit = path_buffer_capacity / 2;
// Times a walk starts again from the top after something else removed the
// directories it was in.
constexpr int removal_restart_limit = 64;
// Subdirectories that stay behind (a mount, an entry that cannot go) and are
// skipped when their parent is listed again.
constexpr int removal_skip_limit = 64;

// One level of the walk: the directory it entered, and whether anything of
// it stayed.
struct RemovalLevel {
  DirectoryIdentity identity;
  bool incomplete;
};

// The counters and the levels from the top down, so that a shallow removal
// touches one page of the walk, not one at each end of its arrays.
struct alignas(128) RemovalWalk {
  int skipped_count;
  int first_error;  // errno of the first failure, 0 while none
  bool stopped;     // the walk met a directory that is not where it was,
                    // and only then
  RemovalLevel levels[removal_depth_limit + 1];
  uint64_t skipped[removal_skip_limit];
};

// Removes everything below the directory open as top, whose identity is
// expected; the walk takes the descriptor and closes it. Climbs back only into directories whose identity it recorded
// on the way down, never enters another file system, and stops at once, deleting nothing more, when something is not
// what it recorded. Returns true when nothing is left below top.
bool empty_directory_by_identity(int top, const DirectoryIdentity& expected, RemovalWalk* walk);

// Called by the walk at each step, and by the pass on threads
// (base/removal_threads.h) before a thread lists a directory for its share
// of the files, for tests that change the tree under them.
enum RemovalStep { removal_entered_directory, removal_climbing, removal_sharing_files };
extern void (*removal_step_hook)(RemovalStep step, int directory, int depth);
