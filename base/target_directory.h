// The life of the target directory: its name, its creation with a lock
// that lasts as long as the launcher or its program lives, the state that
// tells who may remove it, and its removal, which works by identity so that
// it deletes nothing outside the directory whatever is renamed or mounted
// while it runs. The unpacker creates the directory; the clean-up, the
// failure exits and the signal handler remove it. Removal, the state and the
// sweep of stale directories are async-signal-safe and allocate nothing.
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
  // Removed, being removed, or given up before it was made: never made again.
  target_directory_finished = 3,
};
extern volatile sig_atomic_t target_directory_state;

// From now on a clean-up removes the target directory (or, before it
// exists, makes sure it is never created).
void permit_target_directory();

// The checked directory that will hold the target directory (and, in the
// cached mode, the cached directory), from the trusted walk: the directory
// is created, found, published and removed relative to it, and leftovers
// are swept in it unless it is shared (group or others may write it).
// Without one, paths are taken from the working directory and nothing is
// swept.
void adopt_target_parent(int descriptor, bool shared);
int target_parent_descriptor();

// Creates the target directory with mode 0700 (less the umask) in its
// parent; refuses a path that exists already.
// Returns its descriptor, which stays open for the life of the launcher and
// is inherited by the program: it holds an exclusive flock, so that the
// directory is known to be in use while either of them runs. Ends the launch
// on failure.
int create_target_directory();

// The descriptor create_target_directory returned, or -1.
int target_directory_descriptor();

// Removes the target directory if this launcher created it and no other
// removal has claimed it; afterwards it is never created. Whatever cannot
// be removed is reported in one line on standard error.
void remove_target_directory();

// Closes every descriptor but the three standard ones, the target
// directory's and its parent's, so that a failure exit has descriptors left
// to remove with.
void close_descriptors_but_target_directory();

// Removes, in the directory that holds the target directory, directories
// left by launches that died: exactly the launcher's name pattern, owned by
// this user, unlocked, unchanged for more than a minute, and not named after
// a live process. Bounded work; reports nothing.
void remove_stale_target_directories();

// --- The cached mode ---------------------------------------------------------
// A template without a per-launch placeholder names one directory, the
// cached directory, that every launch uses: unpacked once into a private
// sibling, renamed onto its name in one step when complete, and kept.

extern char cached_directory[path_buffer_capacity];
// Whether this launch uses the cached directory (set by the launch
// sequence before anything else here is called).
extern bool cached_launch;

// True when the cached directory exists and is a private directory of this
// user (a directory, not a link, owned by the effective user, not writable
// by group or others): it is used as it is. False when it does not exist.
// Anything else ends the launch with a message.
bool find_cached_directory();

// Opens the cached directory, inherited by the program, checked as
// find_cached_directory checks it; ends the launch when it cannot.
int open_cached_directory();

// Before unpacking: removes siblings that launches which died left behind
// (unlocked, not named after a live process), and names this launch's
// sibling, "<cached>.partial-<pid>_<random_text>", in target_directory.
void prepare_cached_unpacking(const char* random_text);

// Once every entry is written: renames the sibling onto the cached
// directory, never over one that exists. When another launch got there
// first, removes the sibling and uses the winner's. Either way nothing is
// removed at the end of the launch.
void publish_cached_directory();

// --- The removal itself, used by the above and by tests ---------------------

// What names one directory on one mounted file system.
struct DirectoryIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t mount;  // the mount's id, 0 where the kernel does not tell it
};

// Reads the identity of an open directory; false when it cannot be read.
bool identify_directory(int directory, DirectoryIdentity* identity);

// Deepest level the walk records: the deepest directory the unpacker can
// make ("a/" per level in a path of 4095 characters). Deeper levels are left
// in place and reported.
constexpr int removal_depth_limit = path_buffer_capacity / 2;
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
  int first_error;     // errno of the first failure, 0 while none
  bool stopped;        // the walk met a directory that is not where it was
  RemovalLevel levels[removal_depth_limit + 1];
  uint64_t skipped[removal_skip_limit];
};

// Removes everything below the directory open as top, whose identity is
// expected; the walk takes the descriptor and closes it. Climbs back only into directories whose identity it recorded on
// the way down, never enters another file system, and stops at once,
// deleting nothing more, when something is not what it recorded. Returns
// true when nothing is left below top.
bool empty_directory_by_identity(int top, const DirectoryIdentity& expected, RemovalWalk* walk);

// Called by the walk at each step, for tests that change the tree under it.
enum RemovalStep { removal_entered_directory, removal_climbing };
extern void (*removal_step_hook)(RemovalStep step, int directory, int depth);
