#include "paths/path_template.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/arch/machine.h"
#include "paths/environment.h"
#include "paths/program_location.h"

// How the expansion treats what its own templates never contain:
// - A "}" outside braces is an ordinary literal.
// - A "{" must be closed by a "}" before the next "{" and enclose a name of
//   the table; anything else fails the expansion as the check refuses it.
// - "PROGRAM_DIR" is the directory part of the launcher's path as dirname(3)
//   gives it ("/opt/app/run" gives "/opt/app", "/run" gives "/", "run" gives
//   "."), cut in place from the nested "{PROGRAM}" result; it never grows the
//   text beyond that result, and no further trailing "/" is removed.
//
// Every operation works on the end of the text written so far (end) and the
// end of the caller's buffer (limit), which nested expansions share with their
// parent: the remaining capacity is always limit - end.
struct TemplateOutput {
  char* end;
  const char* limit;
  // The buffer the outermost call was given: "/" removal stops there.
  char* outermost_start;
};

TemplateFailure path_template_failure = template_failure_none;

// Records why and fails.
static bool failed(TemplateFailure why) {
  path_template_failure = why;
  return false;
}

static bool expand_into(TemplateOutput* output, const char* template_text);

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

static uint64_t remaining(const TemplateOutput* output) { return static_cast<uint64_t>(output->limit - output->end); }

static bool append_value(TemplateOutput* output, const char* value) {
  if (!append_bounded(output->end, value, remaining(output))) {
    return failed(template_failure_too_long);
  }
  output->end += strlen(output->end);
  return true;
}

// May reach back into text written before the placeholder, even by a parent
// expansion, but never before the buffer the outermost call was given.
static void remove_trailing_slashes(TemplateOutput* output) {
  while (output->end > output->outermost_start && output->end[-1] == '/') {
    --output->end;
  }
  *output->end = '\0';
}

// The value of an environment variable computed once and then inherited, so
// that every expansion in this process and its children sees the same text.
static bool append_stored(TemplateOutput* output, const char* variable, const char* computed) {
  set_environment_value(variable, computed);
  return append_value(output, computed);
}

// Cuts the (non-empty) path from start to its NUL at *end to its
// directory part, as dirname(3) would.
static void cut_to_directory(char* start, char** end) {
  char* p = start + directory_name_length(start);
  if (p == start) {
    // No "/" at all: the path had at least one character, so "." fits.
    *p++ = '.';
  }
  *p = '\0';
  *end = p;
}

static bool expand_temp(TemplateOutput* output) {
  // An empty TMPDIR counts as unset, as for the C library's temporary
  // files: it must never mean the root directory.
  const char* directory = getenv("TMPDIR");
  if (!append_value(output, directory != nullptr && directory[0] != '\0' ? directory : "/tmp")) {
    return false;
  }
  remove_trailing_slashes(output);
  return true;
}

static bool expand_home(TemplateOutput* output) {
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
  if (!append_value(output, home)) {
    return false;
  }
  remove_trailing_slashes(output);
  return true;
}

static bool expand_cache_dir(TemplateOutput* output) {
  // A relative XDG_CACHE_HOME is invalid by the XDG rules and ignored.
  const char* cache = getenv("XDG_CACHE_HOME");
  bool ok = cache != nullptr && cache[0] == '/' ? append_value(output, cache) : expand_into(output, "{HOME}/.cache");
  if (!ok) {
    return false;
  }
  remove_trailing_slashes(output);
  return true;
}

static bool expand_program(TemplateOutput* output) { return append_value(output, get_program_path()); }

static bool expand_program_base(TemplateOutput* output) {
  char* start = output->end;
  if (!expand_program(output)) {
    return false;
  }
  if (output->end - start >= 4 && strcasecmp(output->end - 4, ".bin") == 0) {
    output->end -= 4;
    *output->end = '\0';
  }
  return true;
}

static bool expand_program_dir(TemplateOutput* output) {
  char* start = output->end;
  if (!expand_program(output)) {
    return false;
  }
  if (output->end == start) {
    return failed(template_failure_no_program);
  }
  cut_to_directory(start, &output->end);
  return true;
}

static bool expand_pid(TemplateOutput* output) {
  const char* parent = getenv("MORVAX_ONEFILE_PARENT");
  if (parent != nullptr) {
    return append_value(output, parent);
  }
  char text[decimal_text_capacity];
  return append_value(output, decimal_text(getpid(), text));
}

static bool expand_time(TemplateOutput* output) {
  const char* stored = getenv("MORVAX_ONEFILE_START");
  if (stored != nullptr) {
    return append_value(output, stored);
  }
  struct timeval now;
  wall_clock_now(&now);
  // "<seconds>_<microseconds>", neither padded.
  char seconds[decimal_text_capacity];
  char microseconds[decimal_text_capacity];
  char text[2 * decimal_text_capacity];
  stpcpy(stpcpy(stpcpy(text, decimal_text(now.tv_sec, seconds)), "_"), decimal_text(now.tv_usec, microseconds));
  return append_stored(output, "MORVAX_ONEFILE_START", text);
}

static bool expand_time_us(TemplateOutput* output) {
  const char* stored = getenv("MORVAX_ONEFILE_TIME_US");
  if (stored != nullptr) {
    return append_value(output, stored);
  }
  struct timeval now;
  wall_clock_now(&now);
  // Always six digits: the microseconds with leading zeros, the digits
  // after the "1" of 1000000 + microseconds.
  char text[decimal_text_capacity];
  return append_stored(output, "MORVAX_ONEFILE_TIME_US", decimal_text(1000000 + now.tv_usec, text) + 1);
}

static bool expand_random(TemplateOutput* output) {
  const char* stored = getenv("MORVAX_ONEFILE_RANDOM");
  if (stored != nullptr) {
    return append_value(output, stored);
  }
  char text[12];
  draw_random_text(text);
  return append_stored(output, "MORVAX_ONEFILE_RANDOM", text);
}

// In the order the command's messages name them.
const Placeholder path_placeholders[] = {
    {"TEMP", false, placeholder_value_text, expand_temp},
    {"HOME", false, placeholder_value_text, expand_home},
    {"CACHE_DIR", false, placeholder_value_text, expand_cache_dir},
    {"PROGRAM", false, placeholder_value_text, expand_program},
    {"PROGRAM_BASE", false, placeholder_value_text, expand_program_base},
    {"PROGRAM_DIR", false, placeholder_value_text, expand_program_dir},
    {"PID", true, placeholder_value_pid, expand_pid},
    {"TIME", true, placeholder_value_time, expand_time},
    {"TIME_US", true, placeholder_value_time_us, expand_time_us},
    {"RANDOM", true, placeholder_value_random, expand_random},
};
const size_t path_placeholder_count = sizeof path_placeholders / sizeof path_placeholders[0];

const Placeholder* placeholder_at(const char* open, const char** after) {
  const char* name = open + 1;
  const char* close = name;
  while (*close != '\0' && *close != '}' && *close != '{') ++close;
  if (*close != '}') return nullptr;
  size_t length = static_cast<size_t>(close - name);
  for (const Placeholder& placeholder : path_placeholders) {
    if (strlen(placeholder.name) == length && strncasecmp(placeholder.name, name, length) == 0) {
      *after = close + 1;
      return &placeholder;
    }
  }
  return nullptr;
}

// Expands behind output->end; output->end is then the end of the text
// written, which trailing "/" removal may have moved before where it began.
static bool expand_into(TemplateOutput* output, const char* template_text) {
  *output->end = '\0';
  for (const char* c = template_text; *c != '\0';) {
    if (*c == '{') {
      const Placeholder* placeholder = placeholder_at(c, &c);
      if (placeholder == nullptr) {
        return failed(template_failure_unknown_placeholder);
      }
      if (!placeholder->expand(output)) {
        return false;
      }
    } else if (remaining(output) < 2) {
      return failed(template_failure_too_long);
    } else {
      *output->end++ = *c++;
      *output->end = '\0';
    }
  }
  return true;
}

bool expand_path_template(char* output, const char* template_text, uint64_t capacity) {
  path_template_failure = template_failure_none;
  // No byte to hold even the NUL: nothing may be written.
  if (capacity == 0) {
    return failed(template_failure_too_long);
  }
  TemplateOutput into = {output, output + capacity, output};
  return expand_into(&into, template_text);
}

namespace {

// Calls visit for every placeholder of a well-formed template; false when
// a "{" is unclosed, holds a "{" or names no placeholder.
template <typename Visit>
bool for_each_placeholder(const char* template_text, Visit visit) {
  for (const char* c = template_text; *c != '\0';) {
    if (*c != '{') {
      ++c;
      continue;
    }
    const Placeholder* placeholder = placeholder_at(c, &c);
    if (placeholder == nullptr) return false;
    visit(*placeholder);
  }
  return true;
}

}  // namespace

bool check_path_template(const char* template_text) {
  return for_each_placeholder(template_text, [](const Placeholder&) {});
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
  (void)for_each_placeholder(
      template_text, [&](const Placeholder& placeholder) { per_launch = per_launch || placeholder.per_launch; });
  return per_launch;
}
