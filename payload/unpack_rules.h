// The unpacker's refusals as rules: which names, links and files refuse
// which others, and the line each refusal gives. The launcher's unpacker
// (payload/unpack.cpp) applies them to what it finds on disk when a call
// fails; `morvax build`'s check (cli/unpack_model.cpp) applies the same
// rules to the tree it models, and words them with the same table, so that
// what a launch refuses and what build refuses cannot drift apart: a new
// refusal is one rule here, used by both. Plain code: no heap, no state;
// only fatal_unpack_refusal ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What stands at a name of the tree being unpacked.
enum TreeObject : unsigned char { tree_nothing, tree_directory, tree_file, tree_link };

enum UnpackRefusalKind : unsigned char {
  refusal_none,
  // "Error, entry '<name>' passes through a symbolic link."
  refusal_through_link,
  // "Error, failed to open '<path>' for writing.: <error>"
  refusal_cannot_write,
  // "Error, entry name '<name>' is not a path inside the target directory."
  refusal_name_outside,
  // "Error, path of entry '<name>' is longer than 4095 characters."
  refusal_path_too_long,
  // "Error, entry name of 1024 bytes or more."
  refusal_name_too_long,
  // "Error, link target of '<path>' has 1024 bytes or more."
  refusal_target_too_long,
  // "Error, the time of '<name>' is not a time."
  refusal_not_a_time,
  // "Error, couldn't launch child (exec): <error>"
  refusal_program_start,
};

// A refusal, and the system error its line names (0: none).
struct UnpackRefusal {
  UnpackRefusalKind kind;
  int error_number;
};

// A directory on the way to an entry's name or a time record's: a missing
// one is made; a file there is no directory to enter, and a link is never
// followed.
UnpackRefusal refusal_for_parent(TreeObject parent);

// An entry at its own name, where parent let it through: a directory is
// never replaced (a file or a link is), and a link cannot be made with an
// empty target, whatever stands there.
UnpackRefusal refusal_for_entry(TreeObject there, bool is_link, bool empty_target);

// A record of the times table at its name: the time of whatever stands
// there is set, file, link or directory; nothing there refuses it.
UnpackRefusal refusal_for_time_record(TreeObject there);

// After a call that failed with error_number: the rule's refusal for what
// stands there, or else the system's own reason (a permission, a full
// disk).
UnpackRefusal refusal_after(UnpackRefusal rule, int error_number);

// A record's nanoseconds: a time has at most 999,999,999.
UnpackRefusal refusal_for_time(uint32_t nanoseconds);

// A name is a relative path whose components are neither empty, "." nor
// "..": joined with the target directory it can only name a path inside
// it.
bool name_stays_inside(const char* name);

// A name must stay inside (above); joined with a directory of directory_length characters and a "/", it
// must be a path of at most 4095 characters.
UnpackRefusal refusal_for_name(const char* name, size_t directory_length);

// How a refusal's line is put together: before, the entry's name (or, with
// names_path, its path below the target directory), after, and ": " with
// the error's text when it names one. A line that names an error goes to
// standard error, any other to standard output.
struct RefusalWording {
  const char* before;
  const char* after;
  bool names_path;
};
const RefusalWording& refusal_wording(UnpackRefusalKind kind);

// Ends the launch with the refusal's line (see report.h): name is the
// entry's name, path its path. A refusal that names a system error, met
// once a signal has ended the launch, is reported as the interruption.
[[noreturn]] void fatal_unpack_refusal(UnpackRefusal refusal, const char* name, const char* path);
