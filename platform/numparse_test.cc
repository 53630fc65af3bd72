/*
 * Checks both parsers against atoi- and atof-style cases: leading blanks and signs are read,
 * trailing text is ignored, and non-numbers, empty text and a null pointer give 0.
 */
#include "platform/numparse.h"

#include <gtest/gtest.h>

namespace platform {

namespace {

TEST(ParseIntLikeAtoi, LeadingNumberOnly) {
  struct { const char* text; int expected; } cases[] = {
      {"0", 0}, {"7", 7}, {"-1", -1}, {"+4", 4}, {" \t42", 42}, {"12abc", 12},
      {"abc", 0}, {"", 0}, {"1280x720", 1280}, {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntLikeAtoi(c.text), c.expected) << c.text;
  EXPECT_EQ(ParseIntLikeAtoi(nullptr), 0);
}

TEST(ParseDoubleLikeAtof, LeadingNumberOrZero) {
  struct { const char* text; double expected; } cases[] = {
      {"30", 30.0}, {"49.5", 49.5}, {"-5", -5.0}, {"2.5s", 2.5}, {"abc", 0.0}, {"", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseDoubleLikeAtof(c.text), c.expected) << c.text;
}

}  // namespace

}  // namespace platform
