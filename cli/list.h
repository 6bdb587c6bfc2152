// `morvax list`: the entries of a payload block or of a launcher's block.
#pragma once

#include <string>

// Prints the entries of the block in file (a block or a launcher) on
// standard output, as text or as JSON. A damaged block is listed as far as
// it can be read and what is wrong is printed after it; the result is then
// false. Throws Failure when file cannot be read at all.
bool list_payload(const std::string& file, bool json);
