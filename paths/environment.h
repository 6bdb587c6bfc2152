// The launcher's changes to its own environment, which the program inherits
// (MORVAX_ONEFILE_PARENT, MORVAX_ONEFILE_DIRECTORY and the others). They are
// made as setenv(name, value, 1) makes them, but without allocating: the
// "name=value" texts and, once it must grow, the array of entries are taken
// from one fixed pool and never given back, since the environment may point
// at them for the rest of the process. Only when the pool is used up (an
// environment of thousands of entries, a value of tens of kilobytes) does a
// change go to the C library's setenv.
#pragma once

#include <stddef.h>

// Sets the variable name (without "=") to value, replacing an entry of the
// same name in place or adding one at the end.
void set_environment_value(const char* name, const char* value);

// The same with the value given as its first value_length bytes.
void set_environment_value_prefix(const char* name, const char* value, size_t value_length);

// The value of the variable whose name is the first name_length bytes of
// name, or null when it is not set.
const char* find_environment_value(const char* name, size_t name_length);
