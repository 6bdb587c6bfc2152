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

// Zero-filled buffers that a launch touches seldom or only in part (the
// cached directory's record, the removal walks, the unpacker's copy
// buffer): the launcher image links them after the rest of its zero-filled
// data, so that the rest is one run of pages, which prefault_hot_data makes
// present. Elsewhere (the tests, the command) they are ordinary data.
#define MORVAX_COLD_DATA __attribute__((section(".bss.morvax_cold")))

// The launcher image's zero-filled data less its cold buffers: the
// launch's paths, settings, signal state and the C library's own, each
// a page fault at its first touch otherwise. Nothing where the program
// was linked without the image's layout.
void prefault_hot_data();
