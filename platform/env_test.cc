/*
 * Checks each reader at its limits using one test variable. A parameterised table covers
 * EnvSwitchOn and EnvExists, with SetUp setting or removing the variable per row. Loops cover
 * EnvInt and EnvText at their length limits and one character past them.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace platform {

namespace {

constexpr const char* kVar = "VELORA_TEST_SWITCH";

struct SwitchCase {
  const char* value;  // nullptr: variable absent
  bool switchOn;
  bool exists;
};

class EnvSwitchTest : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void SetUp() override {
    // A null value removes the variable, which is how the absent row is tested.
    if (GetParam().value) setenv(kVar, GetParam().value, 1);
    else unsetenv(kVar);
  }
  // Removing it afterwards keeps the next row and the later tests from seeing a stale value.
  void TearDown() override { unsetenv(kVar); }
};

TEST_P(EnvSwitchTest, FollowsTheSwitchRules) {
  EXPECT_EQ(EnvSwitchOn(kVar), GetParam().switchOn);
  EXPECT_EQ(EnvExists(kVar), GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvSwitchTest, ::testing::Values(
    SwitchCase{nullptr, false, false},
    SwitchCase{"", false, true},
    SwitchCase{"1", true, true},
    SwitchCase{"1abc", true, true},
    SwitchCase{"1234567", true, true},     // seven characters still fit
    SwitchCase{"12345678", false, true},   // eight do not
    SwitchCase{"0", false, true},          // existence-only switches see this one
    SwitchCase{"yes", false, true},
    SwitchCase{" 1", false, true}));

TEST(EnvInt, ReadsLikeAtoiUpToFifteenCharacters) {
  struct { const char* value; int expected; } cases[] = {
      {"5", 5}, {"  12s", 12}, {"-3", -3}, {"abc", 0}, {"", 0},
      {"123456789012345", 2147483647},  // 15 characters, saturated
      {"1234567890123456", 0},          // 16 characters: unset
  };
  for (const auto& c : cases) {
    setenv(kVar, c.value, 1);
    // Printing the value names the failing row.
    EXPECT_EQ(EnvInt(kVar), c.expected) << '"' << c.value << '"';
  }
  unsetenv(kVar);
  EXPECT_EQ(EnvInt(kVar), 0);
}

TEST(EnvText, NonEmptyUpTo519Characters) {
  unsetenv(kVar);
  EXPECT_EQ(EnvText(kVar), "");
  setenv(kVar, "", 1);
  EXPECT_EQ(EnvText(kVar), "");
  std::string fits(519, 'a');
  setenv(kVar, fits.c_str(), 1);
  EXPECT_EQ(EnvText(kVar), fits);
  std::string tooLong(520, 'a');
  setenv(kVar, tooLong.c_str(), 1);
  EXPECT_EQ(EnvText(kVar), "");
  unsetenv(kVar);
}

}  // namespace

}  // namespace platform
