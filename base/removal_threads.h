// The removal of a large tree on several threads: a pass before the walk
// (base/removal_walk.h) that empties the tree's subtrees side by side,
// where one thread would spend most of its time in the kernel's unlink of
// one file after another.
//
// The contract:
// - The calling thread lists the top and then, level by level (at most
//   removal_split_depth levels), the subdirectories it found, until there
//   are two subtrees for each thread. Each subdirectory is opened by its
//   name in the listed parent, never through a link, and only on the top's
//   file system and mount, as the walk enters one.
// - The tasks: each subtree not listed, emptied whole by the walk (each
//   thread with a walk of its own); and the entries that are not
//   directories of each listed directory, in shares of about 16 (at most
//   one per thread), an entry falling in the share its name hashes to, so
//   that the threads that list one directory at once split it the same
//   way whatever vanished from it meanwhile. The subtrees are taken first,
//   the shares after them.
// - Up to removal_thread_capacity threads, the caller among them, take the
//   tasks one at a time. A task is taken only while its directory and
//   every listed directory above it are still in the one they were listed
//   in. The thread that emptied a subtree, once it is found still in its
//   parent, removes it there by its name, as the walk removes a directory
//   it climbed out of; the last task of a listed directory removes that
//   directory the same way, and so on up, the top excepted: of a tree that
//   nothing else touched, the pass leaves the top empty.
// - The threads block every signal, so that the caller's mask and its
//   relay stay as they were; they are joined before it returns.
// - It reports nothing and decides nothing: whatever it could not remove
//   (no thread, no descriptor, no permission, an entry that came
//   meanwhile) is left to the walk that the caller runs on the top
//   afterwards, which names the first failure.
// - A subtree whose walk stopped, or a directory whose ".." is no longer
//   the parent it was listed in, ends the pass: no thread takes another
//   task nor removes another directory, and it returns false; the caller
//   then removes nothing more, as the walk does once it stops.
// - It starts threads and is not async-signal-safe: only the launcher's
//   own process calls it (its detached copy included), never the child of
//   a fork in another program (the command's extract), where only
//   async-signal-safe calls are allowed. Its state is fixed arrays, cold
//   until a large tree is removed.
#pragma once

#include "base/directory_identity.h"

constexpr int removal_thread_capacity = 8;
constexpr int removal_split_depth = 3;

// The threads a removal may run on: min(the cores the process may run on,
// removal_thread_capacity).
int removal_thread_count();

// Empties the subtrees below top (open, of identity top_identity) on up to
// removal_thread_count() threads; top stays open and is the caller's.
// False when a directory was found moved or replaced.
bool empty_subtrees_on_threads(int top, const DirectoryIdentity& top_identity);
