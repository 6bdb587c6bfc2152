// The payload block's digest: XXH3 (64-bit) over all of its bytes. `morvax
// build` stores it in the payload segment; a launch compares it before it
// decodes anything, and the cached mode names its directory by it. It
// tells accidental damage (a flipped bit, a copy gone wrong), not a
// deliberate change: whoever can change the block can change the digest.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The digest of size bytes at bytes. With mapped_image, the bytes are the
// launcher's own read-only image: the pages read are given back to the
// system as the digest goes, so that the resident set never holds the
// whole block.
uint64_t payload_digest(const unsigned char* bytes, uint64_t size, bool mapped_image);

// The digest of size bytes of the open file at offset, read in pieces
// through one fixed buffer: the launcher's check of its own block reads it
// this way, from the page cache, rather than through its mapping, whose
// pages would each be faulted in for the digest and again for the decoder.
// Sets *read_whole false (and returns 0) when the file cannot be read so.
uint64_t payload_digest_of_file(int file, uint64_t offset, uint64_t size, bool* read_whole);
// The same through the caller's buffer of buffer_size bytes, one piece
// at a time. The launcher reads its own image so, 240 KB through 32 KiB
// of its stack, whose pages the launch keeps present anyway: through the
// fixed buffer, which a small block never touches, each of its pages
// would be a fault at every launch (about 3.5 us each on the machines
// measured).
uint64_t payload_digest_of_file_through(int file, uint64_t offset, uint64_t size, unsigned char* buffer,
                                        size_t buffer_size, bool* read_whole);

// The digest of the first bytes followed by the second, as of one text.
uint64_t payload_digest_of_two(const unsigned char* first, uint64_t first_size, const unsigned char* second,
                               uint64_t second_size);

// The digest as 16 lower-case hexadecimal digits and a NUL.
void format_digest(uint64_t digest, char text[17]);
