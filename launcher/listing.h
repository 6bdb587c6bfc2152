// A launcher's own listing (MORVAX_LAUNCHER=list, launcher/main.cpp): the
// lines of `morvax list`'s text output that the launcher itself knows, on
// standard output, one write(2) a line, so that a recipient without morvax
// can see what it carries. The header lines come from the payload segment
// (payload_data/payload_data.h) and the launch settings; an entry's line
// is printed as the unpacker, only checking, reads the entry
// (entry_read_hook); the last line once the terminator is read.
//
// What differs from `morvax list`: entry lines have no time column (the
// times table follows the last entry, and the launcher keeps nothing of
// the entries to print beside it); a cached launcher's kept directory is
// the one this launch would use, also for a template on the launcher's
// own path. A failure of the block ends the launch with the unpacker's
// own one line, not with a partial count.
#pragma once

#include <stdint.h>

#include "launcher/program_settings.h"

// The header lines but the last ("launcher main", printed with the first
// entry): kept_directory is the expanded template of a cached launcher, or
// null when it does not expand here (or the launcher is not cached).
void print_listing_header(const char* template_text, bool cached, const char* kept_directory,
                          const ProgramSettings& program);

// From now on every entry the unpacker reads is printed; the first is
// preceded by the "launcher main" line.
void list_entries_as_read();

// "N entries, S bytes of entry stream in a frame of F bytes (R:1), in a
// launcher for ARCH"; for a block of several frames "... in C frames of F
// bytes in all (R:1), ...", F their size without the index.
void print_listing_end(uint64_t entry_count, uint64_t stream_size, uint64_t frame_count, uint64_t frame_size);
