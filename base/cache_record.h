// The record of a cached directory: a file beside it, "<directory>.complete",
// that says which block the directory holds and that its unpacking was
// complete. It is written last, once the directory is in place, and names
// the block's digest, the directory's identity, and for every directory of
// the tree, however many there are, its change time and the names (and
// kinds) of what it held. It ends in a mark and a digest of its own: a
// record cut short or damaged does not verify, and its tree is then not
// known complete.
//
// A launch compares each directory's change time, which nobody can set: a
// file removed from the tree (a cleaner's aging, an interrupted "rm -rf")
// changes it. Where a directory's change time differs, the launch looks up
// each recorded name in it: all there (the program added files of its own,
// such as Python's bytecode caches, or a tool touched the directory), the
// record takes the new change time and the tree is used; one missing, the
// record no longer matches. The program's tree holds only the payload's
// entries.
//
// The record is also the proof that a launch made the directory: only a
// directory its record names (by identity) is ever replaced.
//
// The record's modification time marks the directory's last use, set at
// most once a day. Its encoding is base/cache_record_format.h's; reading
// and matching are base/cache_record.cpp's, writing
// base/cache_record_writer.cpp's. Allocates nothing; reports nothing.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

// What follows the directory's name in its record's name.
constexpr char cache_record_suffix[] = ".complete";

// Whether the record named record_name in parent describes tree (open,
// its status as fstat gave it) as unpacked from the block of this digest,
// with everything the unpacking made still there and main_name (relative
// to it) among it, and verifies whole. When it matches and was last marked
// more than a day ago, marks the use; *swept_parent is then the parent's
// modification time when a sweep last left it clean (0 when none has).
bool cache_record_matches(int parent, const char* record_name, int tree, const struct stat& tree_status,
                          uint64_t digest, const char* main_name, struct timespec* swept_parent);

// Whether the record named record_name in parent, a file of tree's owner,
// names tree (open, its status as fstat gave it) by its identity (device,
// inode and, where the file system keeps it, birth time): a launch made
// it, whatever block it holds, whether complete or not, by a record of
// this format or an earlier one.
bool cache_record_names_tree(int parent, const char* record_name, int tree, const struct stat& tree_status);

// What the record named record_name in parent says of tree, for those who
// manage the cache (the morvax command) rather than launch from it: false
// when it does not name tree, as cache_record_names_tree tells; else
// *digest is the block's digest it names and *whole whether it is of this
// format and verifies whole (the unpacking was complete and the record
// written to its end). Marks nothing, rewrites nothing, and does not look
// into the tree.
bool describe_cache_record(int parent, const char* record_name, int tree, const struct stat& tree_status,
                           uint64_t* digest, bool* whole);

// Records in the record named record_name in parent that a sweep left the
// parent clean at its modification time parent_modified (unless that time
// is too recent to tell a later change from it).
void mark_cache_record_swept(int parent, const char* record_name, const struct timespec& parent_modified);

// Writes the record of tree (open, its unpacking complete and in place):
// the digest, its identity, and each of its directories with its change
// time and names, through one fixed buffer whatever the tree's size. The
// head is written first. Returns false when the record could not be
// written whole: it is then left cut to its head, which names the tree
// (that then counts as incomplete and is replaced), or, when not even that
// could be written, removed.
bool write_cache_record(int parent, const char* record_name, int tree, uint64_t digest);
