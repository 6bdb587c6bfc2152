// What the payload fuzz targets share: one block run through the
// launcher's own header test, stream reader and unpacker, in this process,
// below a scratch TMPDIR.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Unpacks block as a launcher would, returning instead of ending the
// process where the launcher would fail. Aborts when the launch left
// anything in the scratch directory (its target directory not removed),
// created or changed anything beside it, or left a descriptor open.
void unpack_block_in_scratch(const uint8_t* block, size_t size);
