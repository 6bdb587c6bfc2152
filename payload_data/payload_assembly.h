// The build step's one mechanism: the assembly source that places a payload
// block in a launcher's read-only data and defines get_payload_address and
// PAYLOAD_SIZE beside it. The block is included with .incbin, so building a
// launcher around hundreds of megabytes costs a file copy, not a compile.
#pragma once

#include <string>

// block_path is embedded as an assembler string, every byte escaped that
// could end it or change its meaning.
std::string payload_assembly(const std::string& block_path);
