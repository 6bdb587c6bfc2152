#include "payload_data/launch_settings.h"

#include <string.h>
#include <strings.h>

namespace {

constexpr char directory_placeholder[] = "{DIR}";
constexpr size_t directory_placeholder_length = sizeof directory_placeholder - 1;

bool is_directory_placeholder(const char* text) {
  return strncasecmp(text, directory_placeholder, directory_placeholder_length) == 0;
}

}  // namespace

bool next_launch_setting(const unsigned char* bytes, uint64_t length, uint64_t* at, const char** key,
                         const char** value) {
  const char* texts[2];
  uint64_t cursor = *at;
  for (const char*& text : texts) {
    if (cursor >= length) return false;
    const void* end = memchr(bytes + cursor, '\0', length - cursor);
    if (end == nullptr) return false;
    text = reinterpret_cast<const char*>(bytes + cursor);
    cursor = static_cast<uint64_t>(static_cast<const unsigned char*>(end) - bytes) + 1;
  }
  *key = texts[0];
  *value = texts[1];
  *at = cursor;
  return true;
}

bool launch_value_is_valid(const char* value) {
  for (const char* c = value; *c != '\0'; c++) {
    if (*c != '{') continue;
    if (!is_directory_placeholder(c)) return false;
    c += directory_placeholder_length - 1;
  }
  return true;
}

size_t launch_value_length(const char* value, size_t directory_length) {
  size_t length = 0;
  for (const char* c = value; *c != '\0';) {
    if (*c == '{' && is_directory_placeholder(c)) {
      length += directory_length;
      c += directory_placeholder_length;
    } else {
      length += 1;
      c += 1;
    }
  }
  return length;
}

void expand_launch_value(char* out, const char* value, const char* directory) {
  size_t directory_length = strlen(directory);
  for (const char* c = value; *c != '\0';) {
    if (*c == '{' && is_directory_placeholder(c)) {
      memcpy(out, directory, directory_length);
      out += directory_length;
      c += directory_placeholder_length;
    } else {
      *out++ = *c++;
    }
  }
  *out = '\0';
}
