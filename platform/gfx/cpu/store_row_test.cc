/*
 * Checks StoreUnorm8Row on an eleven-pixel row in both the BGRA and RGBA layouts: red takes the
 * value list, green the same list reversed, blue 0.25 and alpha 1, and each byte is read back at
 * the offset LayoutOf gives its channel.
 */
#include "platform/gfx/cpu/store_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace gfx::cpu {
namespace {

TEST(StoreUnorm8Row, SaturatesRoundsAndPlacesChannels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Long enough for the vector loop and its tail.
  std::vector<float> values = {-1.0f, 0.0f, 0.5f / 255, 0.49f / 255, 0.5f, 1.0f, 2.0f, nan, 1e30f, -1e30f, 0.2f};
  size_t n = values.size();
  std::vector<float> r(values), g(n), b(n), a(n, 1.0f);
  for (size_t i = 0; i < n; ++i) {
    g[i] = values[n - 1 - i];
    b[i] = 0.25f;
  }
  // Traced: 0.5/255 lands on the half and rounds up to 1 while 0.49/255 gives 0, 0.5 gives 127.5
  // and so 128, and NaN and negatives give 0.
  const uint8_t expected[] = {0, 0, 1, 0, 128, 255, 255, 0, 255, 0, 51};
  for (Format f : {FORMAT_B8G8R8A8_UNORM, FORMAT_R8G8B8A8_UNORM}) {
    RgbLayout l = LayoutOf(f);
    std::vector<uint8_t> out(4 * n + 4, 0xEE);
    StoreUnorm8Row(r.data(), g.data(), b.data(), a.data(), static_cast<uint32_t>(n), l, out.data());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[4 * i + l.r], expected[i]) << i;
      EXPECT_EQ(out[4 * i + l.g], expected[n - 1 - i]) << i;
      EXPECT_EQ(out[4 * i + l.b], 64) << i;
      EXPECT_EQ(out[4 * i + l.a], 255) << i;
    }
    EXPECT_EQ(out[4 * n], 0xEE) << "nothing past the row";
  }
}

}  // namespace
}  // namespace gfx::cpu
