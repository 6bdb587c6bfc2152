// Pages made present ahead of use, in one system call. A first touch of an
// anonymous page (the stack, a buffer in the launcher's zero-filled data)
// costs a page fault: about 15 us each on the virtual machines measured
// here, against about 1.2 us per page made present by
// MADV_POPULATE_WRITE (Linux 5.14). Where the kernel lacks it, nothing
// happens and the pages fault as before. Allocates nothing; reports
// nothing.
#pragma once

#include <stddef.h>

// The pages that hold length bytes at start, writable and present.
void prefault_pages(void* start, size_t length);

// The depth bytes of stack below the caller's frame.
void prefault_stack(size_t depth);
