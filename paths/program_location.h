// The launcher's own executable path, and two small helpers shared by the
// path code and the launch sequence.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// value written in decimal, "-" before a negative one, at the end of text;
// returns where it begins. Without the C library's formatter, whose code
// (and, on aarch64, its long double arithmetic) would otherwise be linked
// into the launcher for a few numbers.
constexpr size_t decimal_text_capacity = 24;
const char* decimal_text(int64_t value, char (&text)[decimal_text_capacity]);

// Sets the environment variable name to value written in decimal.
void set_env_number(const char* name, int64_t value);
