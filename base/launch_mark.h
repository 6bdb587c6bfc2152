// The mark of a directory that a launch made: an extended attribute
// ("user.morvax") holding the directory's own identity (device, inode),
// set through its descriptor right after its creation. A name proves
// nothing (the user may make any name); the mark does: nobody else can set
// a user attribute on a directory of this user's, and a copy (cp -a keeps
// attributes) or a directory renamed in from elsewhere carries no mark of
// its own identity. File systems without user attributes (tmpfs before
// Linux 6.6, vfat, some network file systems) keep no mark. One system
// call each; async-signal-safe; allocates nothing.
#pragma once

#include "base/directory_identity.h"

// Marks the open directory, whose identity is identity, as a launch's.
// False when it could not be marked (errno tells why).
bool set_launch_mark(int directory, const DirectoryIdentity& identity);

enum LaunchMark {
  // Marked with its own identity: a launch made it.
  launch_mark_valid,
  // No mark, or one that names another directory (a copy), or unreadable.
  launch_mark_missing,
  // Its file system keeps no user attributes: nothing can tell.
  launch_mark_unsupported,
};

// What the open directory, whose identity is identity, carries.
LaunchMark read_launch_mark(int directory, const DirectoryIdentity& identity);
