/*
 * Unit tests for query number parsing, percent clamping, JSON escaping, the set path with its
 * handler, and the state document before and after a preview frame is published.
 */
#include "console/console_api.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "console/preview.h"

namespace console {

namespace {

TEST(ConsoleApiTest, QueryIntAndClamp) {
  struct Case { const char* query; const char* key; int expected; };
  // Digits are read only right after the first "key=": "-5" and "%31" give the default, "xsmooth="
  // matches by substring, and the first of two duplicates wins.
  const std::vector<Case> cases = {
      {"smooth=42", "smooth", 42},     {"a=1&smooth=7x", "smooth", 7},     {"smooth=-5", "smooth", -1},
      {"smooth=abc", "smooth", -1},    {"smooth=", "smooth", -1},          {"xsmooth=3", "smooth", 3},
      {"smooth=1&smooth=2", "smooth", 1}, {"whiten=5", "smooth", -1},      {"smooth=%31", "smooth", -1},
      {"smooth=99999999999999999999", "smooth", INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryInt(c.query, c.key, -1), c.expected) << c.query;
  EXPECT_EQ(ClampPercent(-1), 0);
  EXPECT_EQ(ClampPercent(100), 100);
  EXPECT_EQ(ClampPercent(INT_MAX), 100);
}

TEST(ConsoleApiTest, JsonEscape) {
  EXPECT_EQ(JsonEscape("a\"b\\c\nd\x01\x1f"), "a\\\"b\\\\c\\u000ad\\u0001\\u001f");
  EXPECT_EQ(JsonEscape("摄像头 ok\x7f"), "摄像头 ok\x7f");
  EXPECT_EQ(JsonEscape(""), "");
}

// Every /api/set, also one that names no key, hands the values on; the
// console itself writes no file.
TEST(ConsoleApiTest, SetCallsTheParamsChangedHandler) {
  // Static because only a capture-free lambda converts to the plain function pointer the handler
  // type takes.
  static std::vector<std::vector<int>> seen;
  SetParamsChangedHandler([](const ConsoleStatus& s) {
    seen.push_back({s.smooth, s.whiten, s.ruddy, s.sharpen, s.on, s.fillp, s.fill});
  });
  ConsoleStatus s;
  s.smooth = 45; s.whiten = 30; s.ruddy = 20; s.sharpen = 0; s.on = 1; s.fillp = 1; s.fill = 1;
  ApplySetQuery("smooth=5&fill=0", s);
  ApplySetQuery("", s);
  SetParamsChangedHandler(nullptr);
  ApplySetQuery("smooth=6", s);
  // fill=0 changed fillp (the sixth entry) while fill (the seventh) stayed 1; the second, empty
  // query changed nothing but was still reported.
  const std::vector<int> expected = {5, 30, 20, 0, 1, 0, 1};
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(seen[1], expected);
  // With the handler cleared, the set is still applied, but nothing new is recorded.
  EXPECT_EQ(s.smooth.load(), 6);
}

// Field order and the live rule: before any publish the preview is not live.
TEST(ConsoleApiTest, StateDocumentBeforeAnyFrame) {
  ConsoleStatus s;
  s.smooth = 1; s.whiten = 2; s.ruddy = 3; s.sharpen = 4; s.on = 1; s.cam = 2; s.vcam = 1; s.bars = 7;
  // The expected document needs the preview to be not live, so w, h and live read 0.
  s.fill = 1; s.fillp = 0; s.fps = 253; s.ms = 41; s.frames = 9;
  std::strcpy(s.hint, "摄像头\"x\\y\nz");
  EXPECT_EQ(BuildStateJson(s),
            "{\"smooth\":1,\"whiten\":2,\"ruddy\":3,\"sharpen\":4,\"on\":1,\"fps\":253,\"ms\":41,\"frames\":9,"
            "\"w\":0,\"h\":0,\"live\":0,\"vcam\":1,\"fill\":1,\"fillp\":0,\"bars\":7,\"cam\":2,\"ver\":\"1.0.1\","
            "\"build\":\"2026-12-08 00:04\",\"hint\":\"摄像头\\\"x\\\\y\\u000az\"}");
  std::memset(s.hint, 'a', sizeof s.hint);  // a hint without its NUL is cut at the buffer's end
  EXPECT_NE(BuildStateJson(s).find("\"hint\":\"" + std::string(kConsoleHintBytes, 'a') + "\"}"), std::string::npos);
}

TEST(ConsoleApiTest, StateDocumentLiveAndStale) {
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  PublishPreviewFrame(frame.data(), 64, 32);
  ConsoleStatus s;
  EXPECT_NE(BuildStateJson(s).find("\"w\":64,\"h\":32,\"live\":1"), std::string::npos);
  // Backdating the stamp by exactly kPreviewLiveMs makes its age at least the limit, so the
  // preview counts as stale, and w and h fall back to 0 along with live.
  GetPreviewSlot().publishMs.store(GetPreviewSlot().publishMs.load() - kPreviewLiveMs);
  EXPECT_NE(BuildStateJson(s).find("\"w\":0,\"h\":0,\"live\":0"), std::string::npos);
}

}  // namespace

}  // namespace console
