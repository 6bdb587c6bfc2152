// The record of a cached directory: a file beside it, "<directory>.complete",
// that says which block the directory holds and that its unpacking was
// complete. It is written last, once the directory is in place, and names
// the block's digest, the directory's identity and the change time of every
// directory of the tree: a file removed from the tree (a cleaner's aging, an
// interrupted "rm -rf") changes its directory's change time, and the record
// no longer matches. The program's tree holds only the payload's entries.
// The record's modification time marks the directory's last use, set at
// most once a day. Allocates nothing; reports nothing.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

// What follows the directory's name in its record's name.
constexpr char cache_record_suffix[] = ".complete";

// Whether the record named record_name in parent describes tree (open,
// its status as fstat gave it) as unpacked from the block of this digest,
// untouched since, with main_name (relative to the tree) still there. When
// it matches and was last marked more than a day ago, marks the use.
bool cache_record_matches(int parent, const char* record_name, int tree, const struct stat& tree_status,
                          uint64_t digest, const char* main_name);

// Writes the record of tree (open, its unpacking complete and in place):
// the digest, its identity, and the change time of each of its directories
// (the first 32 KiB of them). Returns false when it could not be written.
bool write_cache_record(int parent, const char* record_name, int tree, uint64_t digest);
