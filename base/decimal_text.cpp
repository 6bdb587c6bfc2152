/*
 * Writes digits from the buffer's end backwards, least significant first, and returns where they
 * begin; the signed form prepends "-".
 */
#include "base/decimal_text.h"

const char* unsigned_decimal_text(uint64_t value, char (&text)[decimal_text_capacity]) {
  char* digit = text + decimal_text_capacity;
  *--digit = '\0';
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return digit;
}

const char* decimal_text(int64_t value, char (&text)[decimal_text_capacity]) {
  // Unsigned negation keeps the magnitude of INT64_MIN, which int64_t cannot hold.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* digit = const_cast<char*>(unsigned_decimal_text(magnitude, text));
  if (value < 0) *--digit = '-';
  return digit;
}
