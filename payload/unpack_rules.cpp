/*
 * Decides whether an entry may be made, and how each refusal is worded. The refusal_for_*
 * functions turn a name, a time or what already stands at a path into an UnpackRefusal.
 * refusal_after keeps a rule's refusal, or else blames the failed call's errno.
 * fatal_unpack_refusal prints the wording indexed by kind.
 */
#include "payload/unpack_rules.h"

#include <errno.h>
#include <string.h>

#include "base/path_buffer.h"
#include "base/report.h"
#include "base/signals.h"

namespace {

constexpr UnpackRefusal accepted = {refusal_none, 0};

constexpr UnpackRefusal cannot_write(int error_number) { return {refusal_cannot_write, error_number}; }

// In the order of UnpackRefusalKind.
const RefusalWording wordings[] = {
    {"", "", false},
    {"Error, entry '", "' passes through a symbolic link.", false},
    {"Error, failed to open '", "' for writing.", true},
    {"Error, entry name '", "' is not a path inside the target directory.", false},
    {"Error, path of entry '", "' is longer than 4095 characters.", false},
    {"Error, entry name of 1024 bytes or more.", "", false},
    {"Error, link target of '", "' has 1024 bytes or more.", true},
    {"Error, the time of '", "' is not a time.", false},
    {"Error, couldn't launch child (exec)", "", false},
};
// Indexing by kind needs exactly one wording for each kind, through refusal_program_start.
static_assert(sizeof wordings / sizeof wordings[0] == refusal_program_start + 1, "a wording for every refusal");

}  // namespace

// With no rule refusing, an openat that failed with EACCES gives {refusal_cannot_write, EACCES}.
UnpackRefusal refusal_after(UnpackRefusal rule, int error_number) {
  return rule.kind != refusal_none ? rule : cannot_write(error_number);
}

// A leading slash refuses the name, as does an empty component (an empty name, "a//b", a trailing
// slash), "." or "..". For "a/b", the walk returns true at the NUL after "b".
bool name_stays_inside(const char* name) {
  if (name[0] == '/') return false;
  const char* component = name;
  for (;;) {
    const char* end = strchrnul(component, '/');
    size_t length = static_cast<size_t>(end - component);
    if (length == 0) return false;
    if (component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'))) return false;
    if (*end == '\0') return true;
    component = end + 1;
  }
}

UnpackRefusal refusal_for_parent(TreeObject parent) {
  if (parent == tree_link) return {refusal_through_link, 0};
  if (parent == tree_file) return cannot_write(ENOTDIR);
  return accepted;
}

UnpackRefusal refusal_for_entry(TreeObject there, bool is_link, bool empty_target) {
  // symlink(2) looks at its target before at the name it makes.
  if (is_link && empty_target) return cannot_write(ENOENT);
  // A directory already at the name gets the errno the call would give: EEXIST for a link, EISDIR
  // for a file.
  if (there == tree_directory) return cannot_write(is_link ? EEXIST : EISDIR);
  return accepted;
}

// A record may only name something that is already there.
UnpackRefusal refusal_for_time_record(TreeObject there) {
  return there == tree_nothing ? cannot_write(ENOENT) : accepted;
}

UnpackRefusal refusal_for_time(uint32_t nanoseconds) {
  // 999999999 is the largest accepted; 1000000000 is a whole second and refused.
  return nanoseconds > 999999999 ? UnpackRefusal{refusal_not_a_time, 0} : accepted;
}

UnpackRefusal refusal_for_name(const char* name, size_t directory_length) {
  if (!name_stays_inside(name)) return {refusal_name_outside, 0};
  // A directory of 10 bytes, the "/" and a name of 5 take 16 bytes, which must leave room for the
  // NUL.
  if (directory_length + 1 + strlen(name) > path_buffer_capacity - 1) return {refusal_path_too_long, 0};
  return accepted;
}

const RefusalWording& refusal_wording(UnpackRefusalKind kind) { return wordings[kind]; }

void fatal_unpack_refusal(UnpackRefusal refusal, const char* name, const char* path) {
  const RefusalWording& wording = refusal_wording(refusal.kind);
  // Wordings flagged names_path show the full path; the others show the bare entry name.
  const char* named = wording.names_path ? path : name;
  // A refusal without an errno is reported with its wording alone.
  if (refusal.error_number == 0) fatal_message_naming(wording.before, named, wording.after);
  // A signal that came meanwhile is reported as the interruption, not as the error it caused.
  if (interrupting_signal != 0) fatal_interrupted();
  fatal_error_naming(wording.before, named, wording.after, refusal.error_number);
}
