// `morvax extract`: unpacks a payload block, or a launcher's block, into a
// new directory with the launcher's own unpacker and rules. Nothing is run.
#pragma once

#include <string>

// Creates directory (its parent must exist, it must not) and unpacks the
// block in file into it. On failure nothing is left of directory and
// Failure is thrown.
void extract_payload(const std::string& file, const std::string& directory);
