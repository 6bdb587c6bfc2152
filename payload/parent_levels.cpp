/*
 * Gives the sequential and parallel unpackers the descriptor of an entry's parent directory while
 * keeping the last parent's chain of directories open, one level per component. enter_parent
 * compares the new parent path with last_name, keeps the levels whose components match, closes the
 * rest, and enters the remaining components one by one. Components past kept_capacity are not
 * kept; each replaces the one before it as a single descriptor of its own.
 */
#include "payload/parent_levels.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/format.h"
#include "payload/unpack_rules.h"

namespace {

// Closes the levels from level on, and a last parent of its own.
void close_levels_from(ParentLevels* levels, int level) {
  // A last parent that is not its own is levels[depth - 1], which the loop below closes, so it is
  // closed only when it is its own.
  if (levels->last_is_own && levels->last_fd >= 0) close(levels->last_fd);
  levels->last_is_own = false;
  levels->last_fd = -1;
  while (levels->depth > level) close(levels->levels[--levels->depth]);
}

int open_directory(int directory, const char* component) {
  return openat(directory, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The component below directory, made first where *made (its parent is
// one this instance made), else opened first and made on ENOENT; *made
// then says whether this call made it.
int enter_component(int directory, const char* component, bool make, bool* made) {
  // On EEXIST, *made stays false but the open still enters the directory that stands there.
  if (make && *made) {
    *made = mkdirat(directory, component, 0700) == 0;
    return open_directory(directory, component);
  }
  int below = open_directory(directory, component);
  *made = false;
  // A directory made after a failed open is reopened. If another thread made it first, *made stays
  // false.
  if (below >= 0 || !make || errno != ENOENT) return below;
  *made = mkdirat(directory, component, 0700) == 0;
  return open_directory(directory, component);
}

}  // namespace

void start_parent_levels(ParentLevels* levels, int capacity) {
  levels->depth = 0;
  levels->kept_capacity = capacity < parent_levels_capacity ? capacity : parent_levels_capacity;
  levels->last_fd = -1;
  levels->last_is_own = false;
  levels->last_name[0] = '\0';
}

void close_parent_levels(ParentLevels* levels) { close_levels_from(levels, 0); }

TreeObject tree_object_at(int directory, const char* name) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return tree_nothing;
  if (S_ISLNK(status.st_mode)) return tree_link;
  return S_ISDIR(status.st_mode) ? tree_directory : tree_file;
}

int enter_parent(ParentLevels* levels, int top, const char* name, bool make, const char** leaf,
                 UnpackRefusal* refusal) {
  const char* last_slash = strrchr(name, '/');
  if (last_slash == nullptr) {
    *leaf = name;
    return top;
  }
  *leaf = last_slash + 1;
  const size_t parent_length = static_cast<size_t>(last_slash - name);
  // If the parent is the same as last time, its open descriptor is returned as is. For example,
  // with last_name "a/b", the name "a/b/c" matches on parent_length 3.
  if (levels->last_fd >= 0 && strncmp(levels->last_name, name, parent_length) == 0 &&
      levels->last_name[parent_length] == '\0') {
    return levels->last_fd;
  }
  // The levels that name's parent shares with the last one stay open.
  int kept = 0;
  for (size_t start = 0; kept < levels->depth; kept++) {
    const size_t end = levels->ends[kept];
    // Example: last_name "a/b/c" with ends 1, 3, 5, and name "a/b/x/f". The first two levels
    // match, then "c" differs from "x", so kept is 2.
    if (end > parent_length || name[end] != '/' || memcmp(name + start, levels->last_name + start, end - start) != 0) {
      break;
    }
    start = end;
  }
  close_levels_from(levels, kept);

  char component[entry_name_capacity];
  int directory = kept > 0 ? levels->levels[kept - 1] : top;
  bool own = false;
  // Made-first carries down from the deepest kept level to the components entered below it.
  bool made = kept > 0 && levels->made[kept - 1];
  const char* part = kept > 0 ? name + levels->ends[kept - 1] + 1 : name;
  while (part < last_slash) {
    const char* end = strchrnul(part, '/');
    const size_t length = static_cast<size_t>(end - part);
    memcpy(component, part, length);
    component[length] = '\0';
    const int below = enter_component(directory, component, make, &made);
    if (below < 0) {
      // errno is saved before tree_object_at's fstatat can overwrite it.
      const int error_number = errno;
      *refusal = refusal_after(refusal_for_parent(tree_object_at(directory, component)), error_number);
      if (own) close(directory);
      close_levels_from(levels, 0);
      return -1;
    }
    if (own) close(directory);
    own = levels->depth == levels->kept_capacity;
    if (!own) {
      levels->levels[levels->depth] = below;
      levels->ends[levels->depth] = static_cast<size_t>(end - name);
      levels->made[levels->depth] = made;
      levels->depth++;
    }
    directory = below;
    part = end + 1;
  }
  // The parent path is stored for the next call's prefix comparison.
  memcpy(levels->last_name, name, parent_length);
  levels->last_name[parent_length] = '\0';
  levels->last_fd = directory;
  levels->last_is_own = own;
  return directory;
}
