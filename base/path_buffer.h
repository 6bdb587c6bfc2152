// Paths on disk: at most 4095 characters and the NUL.
#pragma once

#include <stddef.h>

constexpr size_t path_buffer_capacity = 4096;
