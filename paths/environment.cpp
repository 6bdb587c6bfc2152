#include "paths/environment.h"

#include <stdlib.h>
#include <string.h>

#include "base/prefault.h"

extern char** environ;

namespace {

// Entries and texts, one after another from the front: an environment of
// a few dozen entries and the launcher's texts fit in one page, which is all
// that a launch touches of it. The count of bytes left starts at the pool's
// size, which puts it among the initialized data, on a page the loader has
// written already: read before anything is written to the pool, a counter
// among the zeroed data would cost a page fault for the read and another
// for the first write.
constexpr size_t environment_pool_capacity = 65536;
alignas(4096) MORVAX_COLD_DATA char environment_pool[environment_pool_capacity];
size_t environment_pool_left = environment_pool_capacity;

// The array the pool last gave environ, and how many entries it holds
// beside its null terminator.
char** pool_entries = nullptr;
size_t pool_entry_capacity = 0;
// Room for the launcher's own variables beyond the entries copied.
constexpr size_t spare_entries = 8;

void* take_from_pool(size_t size, size_t alignment) {
  // Its first page, which every launch writes, present in one step rather
  // than a page fault.
  if (environment_pool_left == environment_pool_capacity) prefault_pages(environment_pool, 4096);
  size_t start = (environment_pool_capacity - environment_pool_left + alignment - 1) & ~(alignment - 1);
  if (start > environment_pool_capacity || size > environment_pool_capacity - start) return nullptr;
  environment_pool_left = environment_pool_capacity - start - size;
  return environment_pool + start;
}

// The entry of name in environ, or null.
char** find_entry(const char* name, size_t name_length) {
  if (environ == nullptr) return nullptr;
  for (char** entry = environ; *entry != nullptr; entry++) {
    if (strncmp(*entry, name, name_length) == 0 && (*entry)[name_length] == '=') return entry;
  }
  return nullptr;
}

// Adds text at the end of environ, in an array of the pool. False when the
// pool has no room for one.
bool append_entry(char* text) {
  size_t count = 0;
  if (environ != nullptr) {
    while (environ[count] != nullptr) count++;
  }
  if (environ == nullptr || environ != pool_entries || count + 1 >= pool_entry_capacity) {
    size_t capacity = count + 1 + spare_entries;
    char** entries = static_cast<char**>(take_from_pool(capacity * sizeof(char*), alignof(char*)));
    if (entries == nullptr) return false;
    if (count > 0) memcpy(entries, environ, count * sizeof(char*));
    pool_entries = entries;
    pool_entry_capacity = capacity;
    environ = entries;
  }
  environ[count] = text;
  environ[count + 1] = nullptr;
  return true;
}

}  // namespace

void set_environment_value_prefix(const char* name, const char* value, size_t value_length) {
  size_t name_length = strlen(name);
  char* text = static_cast<char*>(take_from_pool(name_length + 1 + value_length + 1, 1));
  if (text != nullptr) {
    memcpy(text, name, name_length);
    text[name_length] = '=';
    memcpy(text + name_length + 1, value, value_length);
    text[name_length + 1 + value_length] = '\0';
    char** entry = find_entry(name, name_length);
    if (entry != nullptr) {
      *entry = text;
      return;
    }
    if (append_entry(text)) return;
  }
  // The pool is used up: the C library allocates.
  char* copy = strndup(value, value_length);
  if (copy == nullptr) return;
  (void)setenv(name, copy, 1);
  free(copy);
}

void set_environment_value(const char* name, const char* value) {
  set_environment_value_prefix(name, value, strlen(value));
}

const char* find_environment_value(const char* name, size_t name_length) {
  char** entry = find_entry(name, name_length);
  return entry == nullptr ? nullptr : *entry + name_length + 1;
}
