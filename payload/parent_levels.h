// The one way into the directory that holds an entry, for the sequential
// unpacker (payload/unpack.h) and for each thread of the parallel one
// (payload/frame_entries.h), each with its own instance: no heap, no
// state outside it. Names are relative to a top directory (the target
// directory, never held here), and each component is entered with
// O_NOFOLLOW, so that nothing is ever reached through a symbolic link.
//
// The levels of the last parent stay open, one per component from the
// top: in the stream's order (names in byte order) the next entry's
// parent is usually that one or lies below one of them, so only the
// components past the shared prefix are entered. A parent deeper than the
// instance keeps is entered from its deepest level and held alone.
//
// Where make, a missing component is made with mode 0700: it is opened
// first, made on ENOENT (one that another thread made meanwhile, EEXIST,
// is as good) and opened again; below a directory this instance made,
// nothing can stand but what it made itself or another thread makes, so
// it is made first (EEXIST then as good). An existing directory is
// entered as it is: only this launch writes the fresh target directory.
// A component that cannot be entered closes every level and gives the
// unpacker's refusal (payload/unpack_rules.h) for what stands there, which
// the caller words. Safe on several threads at once, an instance each.
#pragma once

#include <stddef.h>

#include "payload/format.h"
#include "payload/unpack_rules.h"

constexpr int parent_levels_capacity = 32;

struct ParentLevels {
  int levels[parent_levels_capacity];
  // Where each level's component ends in last_name.
  size_t ends[parent_levels_capacity];
  // Whether this instance made the level's directory.
  bool made[parent_levels_capacity];
  int depth;
  // The levels this instance keeps open, at most parent_levels_capacity.
  int kept_capacity;
  // The last parent: levels[depth - 1], or one of its own below them.
  int last_fd;
  bool last_is_own;
  char last_name[entry_name_capacity];
};

// An instance with nothing open that keeps up to capacity levels.
void start_parent_levels(ParentLevels* levels, int capacity);

// Closes every level; the instance is as started.
void close_parent_levels(ParentLevels* levels);

// The descriptor of the directory that holds name (relative to top, whose
// descriptor is returned for a name of one component), *leaf set to the
// name's last component; it stays open until the next call or
// close_parent_levels. -1 with *refusal set when a component cannot be
// entered.
int enter_parent(ParentLevels* levels, int top, const char* name, bool make, const char** leaf, UnpackRefusal* refusal);

// What stands at name in directory, not following a link.
TreeObject tree_object_at(int directory, const char* name);
