/*
 * Reads the unpacked tree's interpreter table into a static buffer, then writes the carried
 * loader's full path, NUL included, at each recorded offset of each listed program. next_name
 * walks the table's NUL-terminated names and moves a cursor shared with the caller. open_beneath
 * opens every name one component at a time, never through a link. Any malformed table ends the
 * launch through refuse_table.
 */
#include "launcher/interpreter_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/prefault.h"
#include "base/report.h"
#include "base/target_directory.h"
#include "payload/format.h"
#include "payload/unpack.h"

namespace {

// In bss: touched only by a launch whose tree has a table, so cold: the
// other launches do not make their 17 pages present at the start.
MORVAX_COLD_DATA unsigned char table[interpreter_table_capacity];
MORVAX_COLD_DATA char loader_path[path_buffer_capacity];

[[noreturn]] void refuse_table() {
  fatal_error_naming("Error, the table of program interpreters '", interpreter_table_name, "' is damaged.", 0);
}

// The NUL-terminated text at *at, which must name a path inside the tree.
const char* next_name(size_t length, size_t* at) {
  // Bounding memchr by length - *at keeps the search inside the bytes read, so a cursor at the end
  // or a name with no NUL before it counts as damage.
  const void* end = *at < length ? memchr(table + *at, '\0', length - *at) : nullptr;
  if (end == nullptr) refuse_table();
  const char* name = reinterpret_cast<const char*>(table + *at);
  *at = static_cast<size_t>(static_cast<const unsigned char*>(end) - table) + 1;
  if (!name_stays_inside(name) || strlen(name) >= entry_name_capacity) refuse_table();
  return name;
}

// Opens name below the directory component by component, never through a
// symbolic link: a damaged or made-up table must not lead a write out of
// the tree through a link the payload carries.
int open_beneath(int directory, const char* name, int flags) {
  // Names reach this point shorter than entry_name_capacity (next_name checks table names), so any
  // component and its NUL fit.
  char component[entry_name_capacity];
  int current = directory;
  for (const char* at = name;;) {
    const char* slash = strchr(at, '/');
    if (slash == nullptr) {
      int file = openat(current, at, flags | O_NOFOLLOW | O_CLOEXEC);
      if (current != directory) close(current);
      return file;
    }
    size_t length = static_cast<size_t>(slash - at);
    memcpy(component, at, length);
    component[length] = '\0';
    int below = openat(current, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each intermediate descriptor is closed once the next is open; the caller's directory is
    // never closed here.
    if (current != directory) close(current);
    if (below < 0) return -1;
    current = below;
    at = slash + 1;
  }
}

}  // namespace

void patch_interpreters(int directory_descriptor, const char* final_directory) {
  int file = open_beneath(directory_descriptor, interpreter_table_name, O_RDONLY);
  if (file < 0) {
    if (errno == ENOENT) return;
    fatal_error_naming("Error, couldn't read '", interpreter_table_name, "'", errno);
  }
  size_t length = 0;
  for (;;) {
    ssize_t got = read(file, table + length, sizeof table - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    // A filled buffer counts as damage: a table of exactly this size cannot be told from a longer
    // one cut off.
    if (length == sizeof table) refuse_table();
  }
  close(file);
  if (length < sizeof interpreter_table_marker ||
      memcmp(table, interpreter_table_marker, sizeof interpreter_table_marker) != 0) {
    refuse_table();
  }
  if (final_directory == nullptr) {
    fatal_error_naming(
        "Error, a cached launcher built with --allow-shared-temp cannot carry a loader: its programs "
        "would name it by a path that others may redirect.",
        "", "", 0);
  }
  size_t at = sizeof interpreter_table_marker;
  const char* loader = next_name(length, &at);
  // Example: final_directory "/tmp/x" (6 bytes) and loader "lib/ld.so" (9 bytes) give path_length
  // 16, so 17 bytes with the NUL go into each field.
  size_t path_length = strlen(final_directory) + 1 + strlen(loader);
  if (path_length >= interpreter_field_size) {
    fatal_error_naming("Error, the target directory '", final_directory,
                       "' is too long for a portable tree: its loader's path must stay below 1024 bytes.", 0);
  }
  stpcpy(stpcpy(stpcpy(loader_path, final_directory), "/"), loader);
  while (at < length) {
    const char* name = next_name(length, &at);
    // After its name, each record holds two little-endian u64 words, offset then size, so 16 bytes
    // must remain.
    if (length - at < 16) refuse_table();
    uint64_t offset = decode_u64_le(table + at);
    uint64_t size = decode_u64_le(table + at + 8);
    at += 16;
    // A field smaller than the path and its NUL would let the write run into the bytes after it.
    if (size < path_length + 1) refuse_table();
    int program = open_beneath(directory_descriptor, name, O_WRONLY);
    if (program < 0) fatal_open_for_writing(name);
    // Only path_length + 1 bytes are written; the placeholder's bytes past the NUL stay as they
    // were.
    ssize_t written = pwrite(program, loader_path, path_length + 1, static_cast<off_t>(offset));
    if (written != static_cast<ssize_t>(path_length + 1)) fatal_open_for_writing(name);
    close(program);
  }
}
