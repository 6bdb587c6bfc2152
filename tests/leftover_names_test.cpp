// The names a sweep may take: exactly what the launcher's own directories
// and siblings are called, and nothing a user's directory would be.
#include "base/leftover_names.h"

#include <gtest/gtest.h>

#include <string>

#include "paths/template_names.h"

namespace {

TEST(LeftoverNames, TargetDirectoriesOfTheBuiltInTemplate) {
  struct Case {
    const char* name;
    bool matches;
    long pid;
  };
  const Case cases[] = {
      {"onefile_1234_000123_AbCdEfGhIjK", true, 1234},
      {"onefile_1_999999_-_-_-_-_-_-", true, 1},
      {"onefile_99999_000000_AAAAAAAAAAA", true, 99999},
      {"onefile_1234_00123_AbCdEfGhIjK", false, 0},    // five digits of time
      {"onefile_1234_0001234_AbCdEfGhIjK", false, 0},  // seven
      {"onefile_1234_000123_AbCdEfGhIj", false, 0},    // ten random characters
      {"onefile_1234_000123_AbCdEfGhIjKl", false, 0},  // twelve
      {"onefile_1234_000123_AbCdEfGh.jK", false, 0},   // not base64url
      {"onefile__000123_AbCdEfGhIjK", false, 0},       // no process id
      {"onefile_x234_000123_AbCdEfGhIjK", false, 0},
      {"Onefile_1234_000123_AbCdEfGhIjK", false, 0},
      {"onefile_1234_000123_AbCdEfGhIjK/", false, 0},
      {"onefile_1234567890123456789_000123_AbCdEfGhIjK", false, 0},  // more digits than a pid has
      {"my-onefile_1234_000123_AbCdEfGhIjK", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long pid = 0;
    EXPECT_EQ(is_template_leftover_name(c.name, "onefile_{PID}_{TIME_US}_{RANDOM}", &pid), c.matches);
    if (c.matches) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// A build's own siblings, and those of the same launcher's other builds
// (what an older build's launch killed while unpacking leaves).
TEST(LeftoverNames, SiblingsOfACachedDirectory) {
  struct Case {
    const char* base;
    const char* name;
    bool own;
    bool any_build;
  };
  const Case cases[] = {
      {"app-0123456789abcdef", "app-0123456789abcdef.partial-42_AbCdEfGhIjK", true, true},
      {"app-0123456789abcdef", "app-0123456789abcdef.partial-42_AbCdEfGhIj", false, false},
      {"app-0123456789abcdef", "app-0123456789abcdef.partial-_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-0123456789abcdef.partial42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-0123456789abcdef", false, false},  // the cached directory itself
      {"app-0123456789abcdef", "app-fedcba9876543210.partial-42_AbCdEfGhIjK", false, true},  // another build's
      {"app-0123456789abcdef", "app-fedcba9876543210", false, false},                        // another build itself
      {"app-0123456789abcdef", "app-0123456789abcdeX.partial-42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-0123456789ABCDEF.partial-42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-0123456789abcde.partial-42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-0123456789abcdef0.partial-42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "app-fedcba9876543210.partial-42_AbCdEfGhIjK.old", false, false},
      {"app-0123456789abcdef", "xapp-0123456789abcdef.partial-42_AbCdEfGhIjK", false, false},
      {"app-0123456789abcdef", "ap-0123456789abcdef.partial-42_AbCdEfGhIjK", false, false},
      // A fixed name has no other builds to tell by their names.
      {"myapp", "myapp.partial-42_AbCdEfGhIjK", true, true},
      {"myapp", "myapp-0123456789abcdef.partial-42_AbCdEfGhIjK", false, false},
      {"my-0123456789abcdeg", "my-0123456789abcdef.partial-42_AbCdEfGhIjK", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.name);
    long pid = 0;
    EXPECT_EQ(is_sibling_name(c.name, c.base, &pid), c.own);
    if (c.own) {
      EXPECT_EQ(pid, 42);
    }
    pid = 0;
    EXPECT_EQ(is_build_sibling_name(c.name, c.base, &pid), c.any_build);
    if (c.any_build) {
      EXPECT_EQ(pid, 42);
    }
  }
}

}  // namespace
