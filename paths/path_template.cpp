#include "paths/path_template.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include "base/arch/machine.h"
#include "paths/environment.h"
#include "paths/program_location.h"

// How the expansion treats what its own templates never contain:
// - A "}" met while no name is being collected is an ordinary literal.
// - A name of more than 1023 characters cannot be a placeholder (the longest
//   has 12), so its closing "}" makes the call return false. Until then the
//   characters beyond the name buffer are only counted, which lets an overlong
//   name without "}" be dropped at the end like any other unclosed name.
// - "PROGRAM_DIR" is the directory part of the launcher's path as dirname(3)
//   gives it ("/opt/app/run" gives "/opt/app", "/run" gives "/", "run" gives
//   "."), cut in place from the nested "{PROGRAM}" result; it never grows the
//   text beyond that result, and no further trailing "/" is removed.
//
// Every operation works on the end of the text written so far (end) and the
// end of the caller's buffer (limit), which nested expansions share with their
// parent: the remaining capacity is always limit - end.

static const size_t name_capacity = 1024;

TemplateFailure path_template_failure = template_failure_none;

// Records why and fails.
static bool failed(TemplateFailure why) {
  path_template_failure = why;
  return false;
}

static bool expand_from(char* output, const char* template_text, uint64_t capacity, char* outermost_start,
                        char** end_out);

bool append_bounded(char* buffer, const char* addition, uint64_t capacity) {
  size_t length = strlen(buffer);
  size_t addition_length = strlen(addition);
  if (length + addition_length >= capacity) {
    return false;
  }
  memcpy(buffer + length, addition, addition_length + 1);
  return true;
}

uint32_t xorshift32_next(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

void fallback_random_bytes(uint32_t seed, unsigned char bytes[8]) {
  // A zero state would stay zero forever.
  uint32_t state = seed == 0 ? 1 : seed;
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(xorshift32_next(&state) & 0xffu);
  }
}

void encode_base64url_8(const unsigned char bytes[8], char out[12]) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits = (bits << 8) | bytes[i];
  }
  for (int i = 0; i < 10; ++i) {
    out[i] = alphabet[(bits >> (58 - 6 * i)) & 63];
  }
  // 64 bits leave 4 for the last character, padded with two zero bits.
  out[10] = alphabet[(bits & 15) << 2];
  out[11] = '\0';
}

constexpr unsigned int grnd_nonblock = 1;

// Only a fallback: the seed need not be good, just differ between calls.
static uint32_t fallback_seed() {
  uint64_t counter = machine_cycle_counter();
  int local = 0;
  uint64_t address = reinterpret_cast<uintptr_t>(&local);
  return static_cast<uint32_t>(counter >> 32) ^ static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(address >> 32) ^
         static_cast<uint32_t>(address);
}

void draw_random_text(char text[12]) {
  unsigned char bytes[8];
  // One system call where the kernel has getrandom (3.17 and later) and its
  // generator is ready; /dev/urandom otherwise, which never blocks either.
  bool drawn = syscall(SYS_getrandom, bytes, sizeof bytes, grnd_nonblock) == static_cast<long>(sizeof bytes);
  if (!drawn) {
    int device = openat(AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device != -1) {
      drawn = read(device, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
      close(device);
    }
  }
  if (!drawn) {
    fallback_random_bytes(fallback_seed(), bytes);
  }
  encode_base64url_8(bytes, text);
}

// The time by the system call: a process's first call into the vDSO costs
// two page faults and a lookup of its symbols, 4 us here against 0.3 us.
static void wall_clock_now(struct timeval* now) { (void)syscall(SYS_gettimeofday, now, nullptr); }

static uint64_t remaining(const char* end, const char* limit) { return static_cast<uint64_t>(limit - end); }

static bool append_value(char** end, const char* limit, const char* value) {
  if (!append_bounded(*end, value, remaining(*end, limit))) {
    return failed(template_failure_too_long);
  }
  *end += strlen(*end);
  return true;
}

// May reach back into text written before the placeholder, even by a parent
// expansion, but never before the buffer the outermost call was given.
static void remove_trailing_slashes(char** end, const char* outermost_start) {
  while (*end > outermost_start && (*end)[-1] == '/') {
    --*end;
  }
  **end = '\0';
}

static bool expand_nested(char** end, const char* limit, const char* template_text, char* outermost_start) {
  return expand_from(*end, template_text, remaining(*end, limit), outermost_start, end);
}

// The value of an environment variable computed once and then inherited, so
// that every expansion in this process and its children sees the same text.
static bool append_stored(char** end, const char* limit, const char* variable, const char* computed) {
  set_environment_value(variable, computed);
  return append_value(end, limit, computed);
}

// Cuts the path in [start, *end) to its directory part, as dirname(3) would.
static void cut_to_directory(char* start, char** end) {
  char* p = *end;
  while (p - start > 1 && p[-1] == '/') {
    --p;
  }
  while (p > start && p[-1] != '/') {
    --p;
  }
  if (p == start) {
    // No "/" at all: the path had at least one character, so "." fits.
    *p++ = '.';
  } else {
    while (p - start > 1 && p[-1] == '/') {
      --p;
    }
  }
  *p = '\0';
  *end = p;
}

static bool expand_placeholder(const char* name, char** end, const char* limit, char* outermost_start) {
  if (strcasecmp(name, "TEMP") == 0) {
    // An empty TMPDIR counts as unset, as for the C library's temporary
    // files: it must never mean the root directory.
    const char* directory = getenv("TMPDIR");
    if (!append_value(end, limit, directory != nullptr && directory[0] != '\0' ? directory : "/tmp")) {
      return false;
    }
    remove_trailing_slashes(end, outermost_start);
    return true;
  }
  if (strcasecmp(name, "PROGRAM") == 0) {
    return append_value(end, limit, get_program_path());
  }
  if (strcasecmp(name, "PROGRAM_BASE") == 0) {
    char* start = *end;
    if (!expand_nested(end, limit, "{PROGRAM}", outermost_start)) {
      return false;
    }
    if (*end - start >= 4 && strcasecmp(*end - 4, ".bin") == 0) {
      *end -= 4;
      **end = '\0';
    }
    return true;
  }
  if (strcasecmp(name, "PROGRAM_DIR") == 0) {
    char* start = *end;
    if (!expand_nested(end, limit, "{PROGRAM}", outermost_start)) {
      return false;
    }
    if (*end == start) {
      return failed(template_failure_no_program);
    }
    cut_to_directory(start, end);
    return true;
  }
  if (strcasecmp(name, "PID") == 0) {
    const char* parent = getenv("MORVAX_ONEFILE_PARENT");
    if (parent != nullptr) {
      return append_value(end, limit, parent);
    }
    char text[decimal_text_capacity];
    return append_value(end, limit, decimal_text(getpid(), text));
  }
  if (strcasecmp(name, "HOME") == 0) {
    // An empty or relative HOME names no home: a directory made from it
    // would depend on where the launch starts, or land at the root.
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const struct passwd* entry = getpwuid(getuid());
      if (entry == nullptr || entry->pw_dir == nullptr) {
        return failed(template_failure_no_home);
      }
      home = entry->pw_dir;
    }
    if (!append_value(end, limit, home)) {
      return false;
    }
    remove_trailing_slashes(end, outermost_start);
    return true;
  }
  if (strcasecmp(name, "CACHE_DIR") == 0) {
    // A relative XDG_CACHE_HOME is invalid by the XDG rules and ignored.
    const char* cache = getenv("XDG_CACHE_HOME");
    bool ok = cache != nullptr && cache[0] == '/' ? append_value(end, limit, cache)
                                                  : expand_nested(end, limit, "{HOME}/.cache", outermost_start);
    if (!ok) {
      return false;
    }
    remove_trailing_slashes(end, outermost_start);
    return true;
  }
  if (strcasecmp(name, "RANDOM") == 0) {
    const char* stored = getenv("MORVAX_ONEFILE_RANDOM");
    if (stored != nullptr) {
      return append_value(end, limit, stored);
    }
    char text[12];
    draw_random_text(text);
    return append_stored(end, limit, "MORVAX_ONEFILE_RANDOM", text);
  }
  if (strcasecmp(name, "TIME_US") == 0) {
    const char* stored = getenv("MORVAX_ONEFILE_TIME_US");
    if (stored != nullptr) {
      return append_value(end, limit, stored);
    }
    struct timeval now;
    wall_clock_now(&now);
    // Always six digits: the microseconds with leading zeros.
    char text[7];
    long microseconds = static_cast<long>(now.tv_usec);
    for (int place = 5; place >= 0; place--, microseconds /= 10) {
      text[place] = static_cast<char>('0' + microseconds % 10);
    }
    text[6] = '\0';
    return append_stored(end, limit, "MORVAX_ONEFILE_TIME_US", text);
  }
  if (strcasecmp(name, "TIME") == 0) {
    const char* stored = getenv("MORVAX_ONEFILE_START");
    if (stored != nullptr) {
      return append_value(end, limit, stored);
    }
    struct timeval now;
    wall_clock_now(&now);
    // "<seconds>_<microseconds>", neither padded.
    char seconds[decimal_text_capacity];
    char microseconds[decimal_text_capacity];
    char text[2 * decimal_text_capacity];
    stpcpy(stpcpy(stpcpy(text, decimal_text(now.tv_sec, seconds)), "_"), decimal_text(now.tv_usec, microseconds));
    return append_stored(end, limit, "MORVAX_ONEFILE_START", text);
  }
  return failed(template_failure_unknown_placeholder);
}

// Expands into output; *end_out receives the end of the text written, which
// trailing "/" removal may have moved before output itself.
static bool expand_from(char* output, const char* template_text, uint64_t capacity, char* outermost_start,
                        char** end_out) {
  char* end = output;
  const char* const limit = output + capacity;
  char name[name_capacity];
  size_t name_length = 0;
  bool collecting = false;
  bool ok = true;

  *end = '\0';
  for (const char* c = template_text; ok && *c != '\0'; ++c) {
    if (*c == '{') {
      collecting = true;
      name_length = 0;
    } else if (collecting && *c == '}') {
      collecting = false;
      if (name_length >= name_capacity) {
        ok = failed(template_failure_unknown_placeholder);
      } else {
        name[name_length] = '\0';
        ok = expand_placeholder(name, &end, limit, outermost_start);
      }
    } else if (collecting) {
      if (name_length < name_capacity - 1) {
        name[name_length] = *c;
      }
      ++name_length;
    } else if (remaining(end, limit) < 2) {
      ok = failed(template_failure_too_long);
    } else {
      *end++ = *c;
      *end = '\0';
    }
  }
  *end_out = end;
  return ok;
}

bool expand_path_template(char* output, const char* template_text, uint64_t capacity) {
  path_template_failure = template_failure_none;
  // No byte to hold even the NUL: nothing may be written.
  if (capacity == 0) {
    return failed(template_failure_too_long);
  }
  char* end;
  return expand_from(output, template_text, capacity, output, &end);
}

namespace {

const char* const known_placeholders[] = {"TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID",
                                          "HOME", "CACHE_DIR", "RANDOM", "TIME_US", "TIME"};
const char* const per_launch_placeholders[] = {"PID", "TIME", "TIME_US", "RANDOM"};

// Calls visit for the name of every placeholder of a well-formed template;
// false when one is unclosed, empty, unknown or holds a "{".
template <typename Visit>
bool for_each_placeholder(const char* template_text, Visit visit) {
  for (const char* c = template_text; *c != '\0'; ++c) {
    if (*c != '{') continue;
    const char* close = c + 1;
    while (*close != '\0' && *close != '}' && *close != '{') ++close;
    if (*close != '}') return false;
    size_t length = static_cast<size_t>(close - (c + 1));
    bool known = false;
    for (const char* name : known_placeholders) {
      known = known || (strlen(name) == length && strncasecmp(name, c + 1, length) == 0);
    }
    if (!known) return false;
    visit(c + 1, length);
    c = close;
  }
  return true;
}

}  // namespace

bool check_path_template(const char* template_text) {
  return for_each_placeholder(template_text, [](const char*, size_t) {});
}

const char* template_last_component(const char* template_text) {
  const char* piece = template_text;
  bool in_braces = false;
  for (const char* c = template_text; *c != '\0'; c++) {
    if (*c == '{') in_braces = true;
    if (*c == '}') in_braces = false;
    if (*c == '/' && !in_braces) piece = c + 1;
  }
  return piece;
}

bool template_is_per_launch(const char* template_text) {
  bool per_launch = false;
  (void)for_each_placeholder(template_text, [&](const char* name, size_t length) {
    for (const char* fresh : per_launch_placeholders) {
      per_launch = per_launch || (strlen(fresh) == length && strncasecmp(fresh, name, length) == 0);
    }
  });
  return per_launch;
}
