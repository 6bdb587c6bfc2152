// Numbers written in decimal, without the C library's formatter, whose code
// (and, on aarch64, its long double arithmetic) would otherwise be linked
// into the launcher for a few numbers. Async-signal-safe: the failure
// reports of a signal handler use it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Room for any 64-bit number, its sign and the NUL.
constexpr size_t decimal_text_capacity = 24;

// value written in decimal at the end of text, with its NUL; returns where
// it begins.
const char* unsigned_decimal_text(uint64_t value, char (&text)[decimal_text_capacity]);

// The same, with "-" before a negative value.
const char* decimal_text(int64_t value, char (&text)[decimal_text_capacity]);
