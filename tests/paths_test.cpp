// Path template expansion and the launcher's own path.

#include <gtest/gtest.h>
#include <libgen.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paths/path_template.h"
#include "paths/program_location.h"

namespace {

// Every variable these tests read or write; each test starts with all of them
// unset and gets the values from before it back afterwards.
const char* const touched_variables[] = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "MORVAX_ONEFILE_PARENT",
    "MORVAX_ONEFILE_RANDOM",
    "MORVAX_ONEFILE_TIME_US",
    "MORVAX_ONEFILE_START",
    "MORVAX_TEST_NUMBER",
};

const char base64url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> env_value(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

bool all_digits(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string read_own_link() {
  char link[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", link, PATH_MAX);
  return length < 0 ? std::string() : std::string(link, static_cast<size_t>(length));
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : touched_variables) {
      saved_.emplace_back(name, env_value(name));
      unsetenv(name);
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      set_or_unset(name, value ? value->c_str() : nullptr);
    }
  }

  // Expands into a buffer larger than capacity and checks that nothing
  // behind the capacity was touched.
  bool expand(const char* template_text, uint64_t capacity, std::string* result) {
    char buffer[8192];
    memset(buffer, 'Z', sizeof buffer);
    bool ok = expand_path_template(buffer, template_text, capacity);
    for (size_t i = capacity; i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], 'Z') << "byte " << i << " written for capacity " << capacity;
      if (buffer[i] != 'Z') {
        break;
      }
    }
    *result = std::string(buffer, strnlen(buffer, capacity));
    EXPECT_LT(result->size(), capacity) << "output not NUL-terminated within capacity";
    return ok;
  }

  std::string expand_ok(const char* template_text) {
    std::string result;
    EXPECT_TRUE(expand(template_text, 4096, &result)) << template_text;
    return result;
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Setting {
  const char* name;
  const char* value;
};

struct ExpansionCase {
  const char* template_text;
  std::vector<Setting> environment;
  uint64_t capacity;
  bool ok;
  const char* expected;
};

TEST_F(PathsTest, ExpandsTemplatesFromTheEnvironment) {
  const ExpansionCase cases[] = {
      {"", {}, 4096, true, ""},
      {"", {}, 1, true, ""},
      {"plain/text}", {}, 4096, true, "plain/text}"},
      // TEMP and its trailing "/" removal.
      {"{TEMP}/x", {}, 4096, true, "/tmp/x"},
      {"{TEMP}/x", {{"TMPDIR", "/scratch///"}}, 4096, true, "/scratch/x"},
      {"{TEMP}/onefile_", {{"TMPDIR", "/"}}, 4096, true, "/onefile_"},
      // An empty TMPDIR counts as unset.
      {"{TEMP}/onefile_", {{"TMPDIR", ""}}, 4096, true, "/tmp/onefile_"},
      {"a//{TEMP}", {{"TMPDIR", ""}}, 4096, true, "a///tmp"},
      {"//{TEMP}", {{"TMPDIR", "//"}}, 4096, true, ""},
      {"{TEMP}/", {{"TMPDIR", "/t/"}}, 4096, true, "/t/"},
      // Names: case, misspellings, braces.
      {"{temp}+{Temp}+{tEmP}", {{"TMPDIR", "/t"}}, 4096, true, "/t+/t+/t"},
      {"x{TEMPX}y", {{"TMPDIR", "/t"}}, 4096, false, "x"},
      {"x{TMP}", {}, 4096, false, "x"},
      {"x{}y", {}, 4096, false, "x"},
      // An unclosed brace fails, as `morvax build` refuses it.
      {"ab{TEMP", {{"TMPDIR", "/t"}}, 4096, false, "ab"},
      {"a{b{TEMP}c", {{"TMPDIR", "/t"}}, 4096, false, "a"},
      {"a}b{TEMP}}", {{"TMPDIR", "/t"}}, 4096, true, "a}b/t}"},
      // Values taken from the environment as they are.
      {"{PID}", {{"MORVAX_ONEFILE_PARENT", "4242"}}, 4096, true, "4242"},
      {"{pid}", {{"MORVAX_ONEFILE_PARENT", "not a number/"}}, 4096, true, "not a number/"},
      {"{RANDOM}.{TIME_US}.{TIME}",
       {{"MORVAX_ONEFILE_RANDOM", "r@n dom/"}, {"MORVAX_ONEFILE_TIME_US", "12"}, {"MORVAX_ONEFILE_START", ""}},
       4096,
       true,
       "r@n dom/.12."},
      // HOME and CACHE_DIR.
      {"{HOME}", {{"HOME", "/home/u/"}}, 4096, true, "/home/u"},
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "/c//"}, {"HOME", "/h"}}, 4096, true, "/c"},
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "rel/cache"}, {"HOME", "/h"}}, 4096, true, "/h/.cache"},
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, 4096, true, "/h/.cache"},
      {"{cache_dir}", {{"HOME", "/h/"}}, 4096, true, "/h/.cache"},
      {"{CACHE_DIR}", {{"HOME", "/"}}, 4096, true, "/.cache"},
      // A nested HOME reaches back into the parent's text.
      {"a//{CACHE_DIR}/b", {{"HOME", "/"}}, 4096, true, "a/.cache/b"},
      // Capacity: capacity - 1 characters fit, one more does not.
      {"abc", {}, 4, true, "abc"},
      {"abc", {}, 3, false, "ab"},
      {"a", {}, 1, false, ""},
      {"{PID}", {{"MORVAX_ONEFILE_PARENT", "12345"}}, 6, true, "12345"},
      {"{PID}", {{"MORVAX_ONEFILE_PARENT", "12345"}}, 5, false, ""},
      {"a{TEMP}", {{"TMPDIR", "/xyz"}}, 6, true, "a/xyz"},
      {"a{TEMP}", {{"TMPDIR", "/xyz"}}, 5, false, "a"},
      {"{TEMP}b", {{"TMPDIR", "/xyz"}}, 5, false, "/xyz"},
      // Removed slashes give their room back.
      {"abcd/{TEMP}xyz", {{"TMPDIR", "/"}}, 8, true, "abcdxyz"},
      {"{TEMP}x", {{"TMPDIR", "/a/"}}, 4, true, "/ax"},
      // Nested literals obey the same limit.
      {"{CACHE_DIR}", {{"HOME", "/h"}}, 10, true, "/h/.cache"},
      {"{CACHE_DIR}", {{"HOME", "/h"}}, 9, false, "/h/.cach"},
      {"{CACHE_DIR}", {{"HOME", "/home"}}, 5, false, ""},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(std::string("template \"") + c.template_text + "\" capacity " + std::to_string(c.capacity));
    for (const char* name : touched_variables) {
      unsetenv(name);
    }
    for (const Setting& s : c.environment) {
      setenv(s.name, s.value, 1);
    }
    std::string result;
    EXPECT_EQ(expand(c.template_text, c.capacity, &result), c.ok);
    EXPECT_EQ(result, c.expected);
    for (const Setting& s : c.environment) {
      EXPECT_EQ(env_value(s.name), std::optional<std::string>(s.value)) << s.name;
    }
  }
}

// The launcher's message tells these apart (a home that is missing
// altogether is shown end to end, as another user's launch).
TEST_F(PathsTest, AnExpansionThatFailsSaysWhy) {
  const std::string overlong_name = "{" + std::string(1100, 'n') + "}";
  const struct {
    std::string template_text;
    uint64_t capacity;
    TemplateFailure why;
  } cases[] = {
      {"x{TEMPX}y", 4096, template_failure_unknown_placeholder},
      {"x{}y", 4096, template_failure_unknown_placeholder},
      {overlong_name, 4096, template_failure_unknown_placeholder},
      {"abc", 3, template_failure_too_long},
      {"{TEMP}/onefile_", 8, template_failure_too_long},
      {"{CACHE_DIR}", 5, template_failure_too_long},
      {"a", 0, template_failure_too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_text.substr(0, 20) + " capacity " + std::to_string(c.capacity));
    for (const char* name : touched_variables) unsetenv(name);
    setenv("HOME", "/home/u", 1);
    char buffer[4096];
    EXPECT_FALSE(expand_path_template(buffer, c.template_text.c_str(), c.capacity));
    EXPECT_EQ(path_template_failure, c.why);
    // The next success clears it.
    EXPECT_TRUE(expand_path_template(buffer, "plain", sizeof buffer));
    EXPECT_EQ(path_template_failure, template_failure_none);
  }
}

// What `morvax build` lets through is what a launch expands, and the
// reverse: a template the check refuses never expands, and one it takes
// fails only for its environment or its length.
TEST_F(PathsTest, ExpansionAndCheckAgree) {
  const std::string long_name(1100, 'A');
  const struct {
    std::string template_text;
    bool valid;
  } cases[] = {
      {"{TEMP}/x", true},
      {"{temp}/{Pid}_{time}_{TIME_US}_{random}", true},
      {"{HOME}/{CACHE_DIR}/{PROGRAM}{PROGRAM_BASE}{PROGRAM_DIR}", true},
      {"a}b{TEMP}}", true},
      {"plain", true},
      {"ab{TEMP", false},
      {"a{b{TEMP}c", false},
      {"{TE{MP}}", false},
      {"x{" + long_name, false},
      {"x{" + long_name + "{TEMP}", false},
      {"x{" + long_name + "}", false},
      {"x{}y", false},
      {"{TEMPX}", false},
      {"{TEMP }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_text.substr(0, 40));
    for (const char* name : touched_variables) unsetenv(name);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(check_path_template(c.template_text.c_str()), c.valid);
    std::string result;
    EXPECT_EQ(expand(c.template_text.c_str(), 4096, &result), c.valid);
    if (!c.valid) {
      EXPECT_EQ(path_template_failure, template_failure_unknown_placeholder);
    }
  }
}

TEST_F(PathsTest, BuiltInTemplateNamesAFreshDirectory) {
  std::string result = expand_ok("{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}");
  std::string prefix = "/tmp/onefile_" + std::to_string(getpid()) + "_";
  ASSERT_EQ(result.compare(0, prefix.size(), prefix), 0) << result;
  std::string rest = result.substr(prefix.size());
  ASSERT_EQ(rest.size(), 6u + 1u + 11u) << result;
  std::string micros = rest.substr(0, 6);
  std::string random = rest.substr(7);
  EXPECT_TRUE(all_digits(micros)) << micros;
  EXPECT_EQ(rest[6], '_');
  EXPECT_EQ(random.find_first_not_of(base64url_alphabet), std::string::npos) << random;

  // The drawn values are stored, and later expansions repeat them.
  EXPECT_EQ(env_value("MORVAX_ONEFILE_TIME_US"), micros);
  EXPECT_EQ(env_value("MORVAX_ONEFILE_RANDOM"), random);
  EXPECT_EQ(expand_ok("{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"), result);
  EXPECT_EQ(env_value("MORVAX_ONEFILE_PARENT"), std::nullopt);
}

TEST_F(PathsTest, RandomTextRepeatsWithinATemplate) {
  std::string result = expand_ok("{RANDOM}/{random}");
  ASSERT_EQ(result.size(), 23u) << result;
  EXPECT_EQ(result.substr(0, 11), result.substr(12));
  EXPECT_EQ(result[11], '/');
}

// The wall-clock time that the clock's system calls give in a process
// with a clock_filter, and whether one of them was made.
struct timeval fixed_time;
volatile sig_atomic_t clock_read = 0;

// Answers a trapped gettimeofday or clock_gettime with fixed_time.
void answer_clock_call(int, siginfo_t* info, void* context) {
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_syscall == SYS_gettimeofday) {
    *reinterpret_cast<struct timeval*>(registers[REG_RDI]) = fixed_time;
  } else {
    struct timespec* now = reinterpret_cast<struct timespec*>(registers[REG_RSI]);
    now->tv_sec = fixed_time.tv_sec;
    now->tv_nsec = fixed_time.tv_usec * 1000L;
  }
  clock_read = 1;
  registers[REG_RAX] = 0;
}

// Makes the clock's system calls of this process trap to
// answer_clock_call; false when seccomp filters cannot be had.
bool clock_filter() {
  struct sigaction action = {};
  action.sa_sigaction = answer_clock_call;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_gettimeofday, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_gettime, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Expands template_text in a child process whose clock reads seconds and
// microseconds: the expansion and then the variable it set, one a line;
// "no filter" when seccomp filters cannot be had here, "no clock call"
// when the time did not come from a system call.
std::string expand_at(const char* template_text, const char* variable, time_t seconds, suseconds_t microseconds) {
  int output[2];
  if (pipe(output) != 0) return "no pipe";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(output[0]);
    std::string text = "no filter";
    fixed_time = {seconds, microseconds};
    if (clock_filter()) {
      char buffer[4096];
      bool ok = expand_path_template(buffer, template_text, sizeof buffer);
      const char* value = getenv(variable);
      text = !clock_read ? "no clock call" : !ok ? "refused" : std::string(buffer) + "\n" + (value ? value : "unset");
    }
    ssize_t written = write(output[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(output[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// The expansion reads the wall clock by a system call, so a seccomp trap
// can give it any time: the padding is checked at the start of a second,
// where it matters, not only when the real clock happens to be there.
TEST_F(PathsTest, TimeUsIsAlwaysSixDigits) {
  const std::pair<suseconds_t, const char*> cases[] = {
      {0, "000000"}, {7, "000007"}, {2000, "002000"}, {99999, "099999"}, {100000, "100000"}, {999999, "999999"},
  };
  for (const auto& [microseconds, expected] : cases) {
    SCOPED_TRACE(microseconds);
    std::string result = expand_at("{TIME_US}", "MORVAX_ONEFILE_TIME_US", 1700000000, microseconds);
    if (result == "no filter") GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(result, std::string(expected) + "\n" + expected);
  }
  // And from the real clock.
  std::string result = expand_ok("{TIME_US}");
  ASSERT_EQ(result.size(), 6u) << result;
  EXPECT_TRUE(all_digits(result)) << result;
  EXPECT_EQ(env_value("MORVAX_ONEFILE_TIME_US"), result);
}

TEST_F(PathsTest, TimeIsSecondsAndUnpaddedMicroseconds) {
  const std::pair<suseconds_t, const char*> cases[] = {
      {0, "1700000000_0"},
      {7, "1700000000_7"},
      {2000, "1700000000_2000"},
      {999999, "1700000000_999999"},
  };
  for (const auto& [microseconds, expected] : cases) {
    SCOPED_TRACE(microseconds);
    std::string result = expand_at("{TIME}", "MORVAX_ONEFILE_START", 1700000000, microseconds);
    if (result == "no filter") GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(result, std::string(expected) + "\n" + expected);
  }
  // And from the real clock. time() may read a coarser clock that lags
  // gettimeofday.
  struct timeval before;
  gettimeofday(&before, nullptr);
  std::string result = expand_ok("{TIME}");
  struct timeval after;
  gettimeofday(&after, nullptr);
  EXPECT_EQ(env_value("MORVAX_ONEFILE_START"), result);
  size_t separator = result.find('_');
  ASSERT_NE(separator, std::string::npos) << result;
  std::string seconds = result.substr(0, separator);
  std::string micros = result.substr(separator + 1);
  ASSERT_TRUE(all_digits(seconds) && all_digits(micros)) << result;
  EXPECT_GE(std::stol(seconds), before.tv_sec);
  EXPECT_LE(std::stol(seconds), after.tv_sec);
  EXPECT_LT(std::stol(micros), 1000000);
}

TEST_F(PathsTest, PidWithoutParentVariableIsOwnProcessId) {
  EXPECT_EQ(expand_ok("{PID}"), std::to_string(getpid()));
  EXPECT_EQ(env_value("MORVAX_ONEFILE_PARENT"), std::nullopt);
}

// An empty or relative HOME names no home: a directory made from it would
// land at the root or depend on where the launch starts.
TEST_F(PathsTest, HomeWithoutAnAbsoluteVariableComesFromUserDatabase) {
  const struct passwd* entry = getpwuid(getuid());
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
    SCOPED_TRACE(home == nullptr ? "unset" : home);
    if (home == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", home, 1);
    }
    for (const char* text : {"{HOME}", "{CACHE_DIR}"}) {
      std::string result;
      bool ok = expand(text, 4096, &result);
      if (entry == nullptr) {
        EXPECT_FALSE(ok);
        continue;
      }
      std::string expected = entry->pw_dir;
      while (!expected.empty() && expected.back() == '/') {
        expected.pop_back();
      }
      if (std::string(text) == "{CACHE_DIR}") expected += "/.cache";
      EXPECT_TRUE(ok);
      EXPECT_EQ(result, expected);
    }
  }
}

TEST_F(PathsTest, SlashRemovalStopsAtTheCallersBuffer) {
  setenv("TMPDIR", "/", 1);
  char buffer[64] = "ab/";
  ASSERT_TRUE(expand_path_template(buffer + 3, "{TEMP}", sizeof buffer - 3));
  EXPECT_STREQ(buffer, "ab/");
  // The nested HOME takes back the "/" before it, but not the caller's one.
  setenv("HOME", "/", 1);
  ASSERT_TRUE(expand_path_template(buffer + 3, "//{CACHE_DIR}", sizeof buffer - 3));
  EXPECT_STREQ(buffer, "ab//.cache");
}

TEST_F(PathsTest, OverlongNames) {
  std::string name(1024, 'A');
  std::string closed = "x{" + name + "}";
  std::string unclosed = "x{" + name;
  std::string result;
  EXPECT_FALSE(expand(closed.c_str(), 4096, &result));
  EXPECT_EQ(result, "x");
  EXPECT_FALSE(expand(unclosed.c_str(), 4096, &result));
  EXPECT_EQ(result, "x");
  // A later "{" does not close it either.
  setenv("TMPDIR", "/t", 1);
  std::string restarted = "x{" + name + "{TEMP}";
  EXPECT_FALSE(expand(restarted.c_str(), 4096, &result));
  EXPECT_EQ(result, "x");
}

TEST(FallbackRandom, XorshiftFromSeedOne) {
  // By hand: 1 ^ 1<<13 = 0x2001; >>17 changes nothing; ^ 0x2001<<5 = 0x42021.
  const uint32_t expected[] = {0x42021u,    67634689u,  2647435461u, 307599695u,
                               2398689233u, 745495504u, 632435482u,  435756210u};
  uint32_t state = 1;
  for (uint32_t value : expected) {
    EXPECT_EQ(xorshift32_next(&state), value);
    EXPECT_EQ(state, value);
  }
}

TEST(FallbackRandom, BytesAreLowBitsOfEachStep) {
  const unsigned char expected[8] = {0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2};
  for (uint32_t seed : {0u, 1u}) {  // 0 would never leave 0 and counts as 1
    unsigned char bytes[8] = {};
    fallback_random_bytes(seed, bytes);
    EXPECT_EQ(memcmp(bytes, expected, 8), 0) << "seed " << seed;
  }
}

TEST(Base64Url, EncodesEightBytesWithoutPadding) {
  struct {
    unsigned char bytes[8];
    const char* text;
  } const cases[] = {
      {{'f', 'o', 'o', 'b', 'a', 'r', 'b', 'a'}, "Zm9vYmFyYmE"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "AQIDBAUGBwg"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "__________8"},
      {{0xfb, 0xef, 0xbe, 0xfb, 0xef, 0xbe, 0xfb, 0xef}, "----------8"},
  };
  for (const auto& c : cases) {
    char out[12];
    memset(out, 'Z', sizeof out);
    encode_base64url_8(c.bytes, out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(PathsTest, ProgramPathIsTheExeLinkReadOnce) {
  const char* first = get_program_path();
  const char* second = get_program_path();
  EXPECT_EQ(first, second);
  std::string link = read_own_link();
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(std::string(first), link);
  EXPECT_EQ(std::string(own_executable_link), link);

  EXPECT_EQ(expand_ok("{PROGRAM}"), link);
  std::string copy = link;
  EXPECT_EQ(expand_ok("{program_dir}"), std::string(dirname(copy.data())));
  bool binary_ends_in_bin = link.size() >= 4 && strcasecmp(link.c_str() + link.size() - 4, ".bin") == 0;
  if (!binary_ends_in_bin) {
    EXPECT_EQ(expand_ok("{PROGRAM_BASE}"), link);
  }
}

// The launch reads the link into the buffer without clearing it first: the
// link must end at its own length whatever the buffer held.
TEST_F(PathsTest, OwnLinkReadOverALongerTextEndsAtTheLink) {
  std::string link = read_own_link();
  ASSERT_FALSE(link.empty());
  memset(own_executable_link, 'x', sizeof own_executable_link);
  ASSERT_TRUE(read_own_executable_link());
  EXPECT_EQ(std::string(own_executable_link), link);
}

// Each case runs in a freshly started copy of this test binary, where the link
// buffer is still empty and can be given a path of the case's choosing.
TEST_F(PathsTest, ProgramPlaceholdersForGivenPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* link;
    const char* template_text;
    const char* expected;
  } cases[] = {
      {"/opt/app/launcher.bin", "{PROGRAM_BASE}", "/opt/app/launcher"},
      {"/opt/app/launcher.BiN", "{program_base}.x", "/opt/app/launcher.x"},
      {"/opt/app/launcher.binx", "{PROGRAM_BASE}", "/opt/app/launcher.binx"},
      {"/opt/app/bin", "{PROGRAM_BASE}", "/opt/app/bin"},
      // Only the path's own characters count towards ".bin".
      {"in", ".b{PROGRAM_BASE}", ".bin"},
      {"/opt/app/launcher", "{PROGRAM_DIR}/lib", "/opt/app/lib"},
      {"/launcher", "{PROGRAM_DIR}", "/"},
      {"launcher", "{PROGRAM_DIR}", "."},
      {"/opt//app//launcher", "x{PROGRAM_DIR}y", "x/opt//appy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " " + c.template_text);
    EXPECT_EXIT(
        {
          if (own_executable_link[0] != '\0') {
            fprintf(stderr, "link already read\n");
            _exit(3);
          }
          strcpy(own_executable_link, c.link);
          char output[4096];
          bool ok = expand_path_template(output, c.template_text, sizeof output);
          bool same = strcmp(output, c.expected) == 0;
          if (!ok || !same) {
            fprintf(stderr, "got %d \"%s\"\n", ok, output);
          }
          _exit(ok && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(CopyBounded, CopiesUpToCapacityLessOne) {
  char destination[5];
  memset(destination, 'Z', sizeof destination);
  copy_bounded(destination, "abcd", sizeof destination);
  EXPECT_STREQ(destination, "abcd");

  char same[8] = "abc";
  copy_bounded(same, same, 4);
  EXPECT_STREQ(same, "abc");
}

TEST(CopyBoundedDeathTest, AbortsWhenSourceDoesNotFit) {
  char destination[4];
  EXPECT_DEATH(copy_bounded(destination, "abcd", sizeof destination), "");
  char same[8] = "abcd";
  EXPECT_DEATH(copy_bounded(same, same, 4), "");
}

TEST_F(PathsTest, SetEnvNumberWritesDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {4242, "4242"}, {-17, "-17"}, {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"},
  };
  setenv("MORVAX_TEST_NUMBER", "old", 1);
  for (const auto& [value, text] : cases) {
    set_env_number("MORVAX_TEST_NUMBER", value);
    EXPECT_EQ(env_value("MORVAX_TEST_NUMBER"), std::optional<std::string>(text));
  }
}

}  // namespace
