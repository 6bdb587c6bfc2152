// The mark of a directory that a launch made: an extended attribute
// ("user.morvax") holding the directory's own identity (device, inode) and
// a digest of the name the launch gave it, set through its descriptor
// right after its creation. A name proves nothing (the user may make any
// name); the mark does: nobody else can set a user attribute on a
// directory of this user's, and neither a copy (cp -a keeps attributes),
// nor a directory renamed in from elsewhere, nor a launch's directory that
// the user renamed to keep it carries a mark of its own identity and name.
// File systems without user attributes (tmpfs before Linux 6.6, vfat, some
// network file systems) keep no mark. One system call each;
// async-signal-safe; allocates nothing.
#pragma once

#include "base/directory_identity.h"

// Marks the open directory, whose identity is identity, as the launch's
// directory called name. False when it could not be marked (errno tells
// why).
bool set_launch_mark(int directory, const DirectoryIdentity& identity, const char* name);

enum LaunchMark {
  // Marked with its own identity and name: a launch made it so.
  launch_mark_valid,
  // No mark, one of another directory (a copy) or name, or unreadable.
  launch_mark_missing,
  // Its file system keeps no user attributes: nothing can tell.
  launch_mark_unsupported,
};

// What the open directory, whose identity is identity, called name,
// carries.
LaunchMark read_launch_mark(int directory, const DirectoryIdentity& identity, const char* name);
