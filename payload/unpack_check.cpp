/*
 * Storage for the check-only switch, the last file's head bytes and both hooks, starting off and
 * empty.
 */
#include "payload/unpack_check.h"

bool unpack_checks_only = false;
unsigned char entry_head[entry_head_capacity];
size_t entry_head_length = 0;
void (*entry_read_hook)(const char* name, unsigned char flags, uint64_t size) = nullptr;
void (*entry_time_hook)(const char* name, int64_t seconds, uint32_t nanoseconds) = nullptr;
