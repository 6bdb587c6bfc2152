// `morvax cache list` and `morvax cache clean`: the kept trees of this
// user's cached launchers (launcher/cached_directory.h), found at the top
// level of the places a template names, and the partial trees that
// launches which died while unpacking left beside them.
//
// Only what morvax provably made counts, and is ever removed: a kept tree
// is a directory of this user's that the record beside it,
// "<name>.complete" (base/cache_record.h), names by its identity (device,
// inode, birth time); a partial tree is a directory of this user's called
// "<name>.partial-<pid>_<random>" that carries a launch's mark of its own
// identity and name (base/launch_mark.h). A name alone never does: a
// directory the user made, one another user owns, a copy, or a partial
// tree where the file system keeps no marks is neither listed nor touched.
//
// A tree in use is never removed: every launch that runs from a kept tree
// holds a shared flock on it and a launch that unpacks a partial tree an
// exclusive one; clean takes the exclusive lock without waiting, as a
// launch that replaces a tree does, and leaves the tree when it cannot.
// A kept tree first leaves its place within the publishing launches' turn
// (launcher/cached_directory.cpp): it is renamed to a partial tree's name
// of this process, marked as such, and its record removed, so that a
// launch coming meanwhile unpacks afresh rather than running from a tree
// being removed; then it is removed by identity (base/removal_walk.h).
// Killed in between, what stays is a marked partial tree of a dead
// process, which the next clean or launch takes.
#pragma once

#include <string>
#include <vector>

struct CacheOptions {
  // The directories looked in; empty: {CACHE_DIR}/morvax (where --cached
  // keeps trees), {CACHE_DIR}, {TEMP} and {HOME}, as this environment
  // expands them.
  std::vector<std::string> places;
  bool json = false;
  // clean: what to remove, by the tree's name, its path, or its launcher's
  // name (the name before "-<digest>" that --cached gives); empty: all.
  std::vector<std::string> names;
  // clean: only trees whose last use lies more than this many days back;
  // negative: any.
  long older_than_days = -1;
  bool dry_run = false;
};

// Prints the trees found, as text or JSON; returns the exit status.
int cache_list(const CacheOptions& options);

// Removes the trees chosen that are not in use (or, with dry_run, says
// which would go), one line for each; returns the exit status: 1 when a
// name matched no tree or a removal failed.
int cache_clean(const CacheOptions& options);
