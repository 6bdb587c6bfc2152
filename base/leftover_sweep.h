// The sweep of leftovers: directories that launches which were killed
// outright (SIGKILL, the out-of-memory killer) left behind. Bounded work;
// reports nothing; allocates nothing.
#pragma once

#include <time.h>

// What proves, beyond its name, that a directory is a launch's leftover.
enum LeftoverProof {
  // The name alone.
  leftover_proof_name,
  // The mark of a launch's (base/launch_mark.h): without one nothing goes,
  // also where the file system keeps none.
  leftover_proof_mark,
  // The mark, or the name alone where the file system keeps no marks.
  leftover_proof_mark_or_name,
};

// Names of the leftovers one sweep looks for: a function that tells whether
// a name is one and gives the process id in it (base/leftover_names.h,
// paths/template_names.h).
struct LeftoverPattern {
  bool (*matches)(const char* name, const char* context, long* pid);
  const char* context;
  time_t stale_after_seconds;
  // When set, "<name><suffix>" beside a directory marks its last use: its
  // age is that file's when it exists, and the file goes with it.
  const char* use_mark_suffix;
  LeftoverProof proof = leftover_proof_name;
};

// How long a leftover stays unchanged before a sweep takes it, unless its
// pattern says otherwise: a launch that still unpacks into it changes it
// sooner. The per-launch template's pattern (template_leftovers,
// paths/template_names.h) is made above this folder, from the placeholders.
constexpr time_t leftover_stale_after_seconds = 60;

// The unpacking siblings of the cached directory named base: any age for a
// launch that unpacks itself, unchanged for more than a minute otherwise.
LeftoverPattern sibling_leftovers(const char* base, bool any_age);
// The unpacking siblings of every build of the cached directory named base
// (is_build_sibling_name, base/leftover_names.h), this one's among them,
// unchanged for more than a minute: an older build's launch killed while
// unpacking leaves one that only a newer build's launches come to.
LeftoverPattern build_sibling_leftovers(const char* base);
// Older builds of a cached directory named "<stem>-<16 hex digits>", stem
// given with its "-": unused for more than 30 days by their use marks
// ("<name><suffix>").
LeftoverPattern older_build_leftovers(const char* stem, const char* use_mark_suffix);

// Removes, in the directory open as parent, directories of the pattern but
// own_name: owned by this user, proven leftovers as its proof asks,
// unlocked, unchanged for long enough, and not named after a live process.
// At most 8 among the first 4096 entries.
// The caller sweeps only a parent that nobody else can write: there
// another user could rename a directory of this user's to a leftover's name.
// True when the whole listing was read and no directory of the pattern
// stays (a non-directory or another user's of the name counts as staying).
bool remove_leftovers_in(int parent, const char* own_name, const LeftoverPattern& pattern);
