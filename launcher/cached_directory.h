// The cached mode: a template without a per-launch placeholder names one
// directory, the cached directory, that every launch uses. It is unpacked
// into a private sibling, put in place in one step when complete, recorded
// beside it (base/cache_record.h), and kept. A launch uses it only when
// its record names this launcher's block and the tree still holds
// everything that was unpacked; otherwise it unpacks afresh and replaces
// it, but only when its record names it (a launch made it): anything else
// at the path is refused and left as it is. Every launch that runs from it
// holds a shared flock on it, inherited by the program, so that cleaners
// and other launches leave it alone meanwhile. Each step here ends the
// launch when it cannot go on.
#pragma once

#include <stdint.h>

#include "base/path_buffer.h"

extern char cached_directory[path_buffer_capacity];

// True when the cached directory is complete for this launcher's block
// (digest, base/cache_record.h),
// with main_name (relative to it) there: it is then open and locked shared
// for the program to run from. False when it does not exist or is not
// complete. Ends the launch with a message when what stands there is not a
// private directory of this user (a directory, not a link, owned by the
// effective user, not writable by group or others), or is not complete and
// not named by its record (no launch made it). One held exclusively is
// being removed (`morvax cache clean`, a launch that replaced it): the
// launch waits until it is let go, then looks again.
bool find_cached_directory(const char* main_name, uint64_t digest);

// The cached directory's descriptor, inherited by the program, that holds
// the shared lock.
int open_cached_directory();
// The same once held (by find_cached_directory or publish_cached_directory),
// else -1; opens nothing.
int cached_directory_descriptor();

// Before unpacking: removes siblings that launches which died left behind
// (unlocked, not named after a live process) and older builds of the same
// launcher that nobody used for 30 days, and names this launch's sibling,
// "<cached>.partial-<pid>_<random_text>", in target_directory.
void prepare_cached_unpacking(const char* random_text);

// Once every entry is written: puts the sibling in place as the cached
// directory and records it, in a turn that the publishing launches of the
// parent take (a lock no other user can open; a terminating signal ends
// the wait and the launch). When another launch has put a complete one
// there first, removes the sibling and uses that one; an incomplete or
// older one that its record names is replaced in one step and removed once
// no launch holds it; anything else there ends the launch, as
// find_cached_directory does. Either way nothing is removed at the end of
// the launch.
void publish_cached_directory(const char* main_name, uint64_t digest);

// While the program runs: removes a directory this launch replaced, and
// siblings that launches which died left, of this build or of another
// build of the same launcher, unchanged for more than a minute, even when
// this launch did not unpack.
void sweep_cached_leftovers();
