// The check `morvax build` makes before it writes a launcher: the payload
// block read as a launcher reads it, with the launcher's own header test,
// stream reader and entry rules, in a child process that creates nothing.
#pragma once

#include <string>

// Throws Failure, with the launcher's message and where in the entry
// stream it failed, unless a launcher carrying the block at path would
// unpack it (given room on disk and a target directory within limits).
void check_block_as_launcher(const std::string& path);
