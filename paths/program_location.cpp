#include "paths/program_location.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "paths/environment.h"

char own_executable_link[4096];

// One byte more than the link can hold, so the copy from it always fits.
static char program_path_as_linked[4097];

bool read_own_executable_link() {
  // readlink writes no NUL; reading one byte less than the buffer leaves
  // room for it even after a link of maximal length.
  ssize_t length = readlink("/proc/self/exe", own_executable_link, sizeof own_executable_link - 1);
  if (length < 0) {
    own_executable_link[0] = '\0';
    return false;
  }
  own_executable_link[length] = '\0';
  return true;
}

bool try_fill_own_executable_link() {
  if (own_executable_link[0] != '\0') {
    return true;
  }
  return read_own_executable_link();
}

void fill_own_executable_link() {
  if (!try_fill_own_executable_link()) {
    abort();
  }
}

const char* get_program_path() {
  if (program_path_as_linked[0] != '\0') {
    return program_path_as_linked;
  }
  fill_own_executable_link();
  memcpy(program_path_as_linked, own_executable_link, strlen(own_executable_link) + 1);
  return program_path_as_linked;
}

void copy_bounded(char* destination, const char* source, size_t capacity) {
  size_t length = strlen(source);
  if (length >= capacity) {
    abort();
  }
  if (destination != source) {
    memmove(destination, source, length + 1);
  }
}

size_t directory_name_length(const char* path) {
  size_t end = strlen(path);
  while (end > 1 && path[end - 1] == '/') end--;
  while (end > 0 && path[end - 1] != '/') end--;
  while (end > 1 && path[end - 1] == '/') end--;
  return end;
}

void set_env_number(const char* name, int64_t value) {
  // The launch sets its process id this way on every start.
  char text[decimal_text_capacity];
  set_environment_value(name, decimal_text(value, text));
}
