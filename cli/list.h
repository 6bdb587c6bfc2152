// `morvax list`: prints the entries of a payload block, one a line.
#pragma once

#include <string>

void list_payload(const std::string& path);
