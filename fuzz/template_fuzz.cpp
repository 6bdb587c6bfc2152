// Fuzz target for path template expansion: whatever the template and the
// capacity, the result stays NUL-terminated inside the buffer and nothing is
// written past it, and a template the check refuses never expands.
//
// With clang: -DMORVAX_FUZZ=ON builds a libFuzzer binary. Otherwise the same
// entry point is driven by replay_main.cpp over the seed corpus, as a test.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paths/path_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the capacity: small ones reach every edge, 0 picks
  // the launcher's own 4096.
  size_t capacity = data[0] == 0 ? 4096 : data[0] % 80;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // a template ends at its first NUL
  constexpr size_t guard = 32;
  std::vector<char> output(capacity + guard, '\x5a');
  bool expanded = expand_path_template(output.data(), text.c_str(), capacity);
  // What the command's check refuses never expands.
  if (expanded && !check_path_template(text.c_str())) abort();
  if (capacity > 0 && strnlen(output.data(), capacity) >= capacity) abort();
  for (size_t i = capacity; i < capacity + guard; i++) {
    if (output[i] != '\x5a') abort();
  }
  return 0;
}
