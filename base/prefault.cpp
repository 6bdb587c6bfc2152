#include "base/prefault.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void prefault_pages(void* start, size_t length) {
  if (length == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length + page - 1) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// Set by the launcher image's link script (launcher/image.ld).
extern "C" char morvax_hot_data_start[] __attribute__((weak));
extern "C" char morvax_hot_data_end[] __attribute__((weak));

void prefault_hot_data() {
  const uintptr_t start = reinterpret_cast<uintptr_t>(morvax_hot_data_start);
  const uintptr_t end = reinterpret_cast<uintptr_t>(morvax_hot_data_end);
  if (start == 0 || end <= start) return;
  prefault_pages(morvax_hot_data_start, end - start);
}

void prefault_stack(size_t depth) {
  // Below this frame, within the stack's mapping, which the kernel sets up
  // at least 128 KiB deep.
  char here;
  uintptr_t top = reinterpret_cast<uintptr_t>(&here);
  prefault_pages(reinterpret_cast<void*>(top - depth), depth);
}
