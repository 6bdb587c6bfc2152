// The launcher's environment changes, made without allocating: they must
// read back through getenv, keep every other entry where it was, and keep
// working once the C library's setenv and unsetenv have had their turn.
#include "paths/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// environ is read directly so the tests can see the order and count of the entries, which getenv
// alone cannot show.
extern char** environ;

namespace {

const char prefix[] = "MORVAX_ENVIRONMENT_TEST_";

// Copies each entry of environ, in order, as "NAME=value"; a null environ gives an empty list.
std::vector<std::string> entries() {
  std::vector<std::string> all;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) all.push_back(*entry);
  return all;
}

// Compares name plus '=' against the start of each entry, so dropping "…_1" keeps "…_10=…";
// callers count a name's entries from the difference in size.
std::vector<std::string> entries_without(const std::string& name) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries()) {
    if (entry.compare(0, name.size() + 1, name + "=") != 0) kept.push_back(entry);
  }
  return kept;
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // Unsets every variable carrying the prefix so no test sees another's leftovers; the loop walks
  // a copy from entries(), so unsetenv reshaping environ cannot disturb it.
  void TearDown() override {
    for (const std::string& entry : entries()) {
      if (entry.compare(0, strlen(prefix), prefix) == 0) unsetenv(entry.substr(0, entry.find('=')).c_str());
    }
  }
  // For example, name(1) is "MORVAX_ENVIRONMENT_TEST_1".
  static std::string name(int number) { return prefix + std::to_string(number); }
};

TEST_F(EnvironmentTest, ANewVariableGoesAtTheEndAndTheOthersStay) {
  std::vector<std::string> before = entries();
  set_environment_value(name(1).c_str(), "one");
  std::vector<std::string> after = entries();
  ASSERT_EQ(after.size(), before.size() + 1);
  // The earlier entries keep their order; only the last one is new.
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1), before);
  EXPECT_EQ(after.back(), name(1) + "=one");
  EXPECT_STREQ(getenv(name(1).c_str()), "one");
}

TEST_F(EnvironmentTest, AVariableSetAgainIsReplacedInItsPlace) {
  setenv(name(1).c_str(), "first", 1);
  setenv(name(2).c_str(), "second", 1);
  std::vector<std::string> before = entries();
  set_environment_value(name(1).c_str(), "changed");
  set_environment_value(name(1).c_str(), "again");
  std::vector<std::string> after = entries();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    // Only the entry of name(1) changes, in the slot setenv gave it: "…_1=first" becomes
    // "…_1=again" after two replacements.
    EXPECT_EQ(after[i], before[i] == name(1) + "=first" ? name(1) + "=again" : before[i]) << i;
  }
  EXPECT_STREQ(getenv(name(2).c_str()), "second");
}

TEST_F(EnvironmentTest, AValueIsTakenAsFarAsItsLengthSays) {
  const char path[] = "/opt/app/launcher";
  // Length 8 takes "/opt/app" out of "/opt/app/launcher"; length 0 sets an empty value rather than
  // leaving the variable unset.
  set_environment_value_prefix(name(1).c_str(), path, 8);
  EXPECT_STREQ(getenv(name(1).c_str()), "/opt/app");
  set_environment_value_prefix(name(2).c_str(), path, 0);
  EXPECT_STREQ(getenv(name(2).c_str()), "");
}

TEST_F(EnvironmentTest, ManyNewVariablesAllArriveInOrder) {
  std::vector<std::string> before = entries();
  for (int i = 0; i < 100; i++) set_environment_value(name(i).c_str(), std::to_string(i * 7).c_str());
  std::vector<std::string> after = entries();
  ASSERT_EQ(after.size(), before.size() + 100);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(before.size())), before);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(after[before.size() + static_cast<size_t>(i)], name(i) + "=" + std::to_string(i * 7));
  }
}

// Beyond the fixed pool the C library takes over; nothing is lost either way.
TEST_F(EnvironmentTest, ValuesLargerThanThePoolAreSetAsWell) {
  // Three values of 200000 bytes each, interleaved with small ones, run past the fixed pool.
  const std::string large(200000, 'x');
  for (int i = 0; i < 3; i++) {
    set_environment_value(name(i).c_str(), large.c_str());
    set_environment_value(name(100 + i).c_str(), "small");
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(getenv(name(i).c_str()), nullptr);
    EXPECT_EQ(std::string(getenv(name(i).c_str())), large);
    EXPECT_STREQ(getenv(name(100 + i).c_str()), "small");
  }
  set_environment_value(name(0).c_str(), "replaced");
  EXPECT_STREQ(getenv(name(0).c_str()), "replaced");
  // After the replacement exactly one entry for name(0) remains, not a second beside the old one.
  EXPECT_EQ(entries_without(name(0)).size() + 1, entries().size());
}

TEST_F(EnvironmentTest, TheCLibraryAndTheseChangesTakeTurns) {
  set_environment_value(name(1).c_str(), "mine");
  setenv(name(2).c_str(), "library", 1);
  set_environment_value(name(3).c_str(), "mine again");
  // The unsetenv between calls checks that later changes still append correctly and can replace an
  // entry that setenv made.
  unsetenv(name(1).c_str());
  set_environment_value(name(2).c_str(), "replaced");
  set_environment_value(name(4).c_str(), "last");
  EXPECT_EQ(getenv(name(1).c_str()), nullptr);
  EXPECT_STREQ(getenv(name(2).c_str()), "replaced");
  EXPECT_STREQ(getenv(name(3).c_str()), "mine again");
  EXPECT_STREQ(getenv(name(4).c_str()), "last");
  // name(2) keeps a single entry, so replacing setenv's entry added no duplicate.
  EXPECT_EQ(entries_without(name(2)).size() + 1, entries().size());
}

}  // namespace
