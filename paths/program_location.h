// The launcher's own executable path, and small helpers shared by the path
// code and the launch sequence (the decimal writer, base/decimal_text.h,
// comes with it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/decimal_text.h"

// The text of the "/proc/self/exe" link, read at most once per process.
// Empty (first byte NUL) until first needed.
extern char own_executable_link[4096];

// Fills own_executable_link from "/proc/self/exe" when it is still empty;
// false when the link cannot be read.
bool try_fill_own_executable_link();

// Reads the link into own_executable_link, whatever it holds: for the
// launch, which needs it first, and whose first touch of the buffer is then
// the kernel's write (a test of its first byte would fault the page in
// once for the read and again for the write).
bool read_own_executable_link();

// The same, but aborts when the link cannot be read.
void fill_own_executable_link();

// The launcher's path as "/proc/self/exe" names it; valid until exit.
const char* get_program_path();

// Copies source (with its NUL) into destination of the given capacity.
// A source of capacity characters or more aborts: callers guarantee the fit.
void copy_bounded(char* destination, const char* source, size_t capacity);

// The length of the directory name of path as dirname(3) gives it
// ("/opt/app/run" "/opt/app", "/run" "/"); 0 for a path without a "/",
// whose directory is ".".
size_t directory_name_length(const char* path);

// Sets the environment variable name to value written in decimal.
void set_env_number(const char* name, int64_t value);
