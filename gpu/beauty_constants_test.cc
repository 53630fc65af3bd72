/*
 * Checks the strength mapping against hand-worked values and checks the texel sizes, the copied
 * crop window and the field offsets the shader's packing needs.
 */
#include "gpu/beauty_constants.h"

#include <gtest/gtest.h>

namespace gpu {

namespace {

constexpr float kWhole[4] = {0, 0, 1, 1};

TEST(BeautyConstants, StrengthMapping) {
  struct Case {
    BeautyStrengths s;
    float radius, smooth, micro, whiten, ruddy, sharpen;
  } cases[] = {
      {{45, 30, 20, 0}, 2.575f, 0.532623f, 0.0f, 0.075130f, 0.009f, 0.0f},
      {{0.01f, 0, 0, 0}, 0.0f, 0.000418f, 0.0f, 0.0f, 0.0f, 0.0f},
      {{100, 100, 100, 100}, 4.5f, 1.05f, 0.08f, 0.3f, 0.045f, 0.6f},
      {{76, 0, 0, 50}, 3.66f, 0.831536f, 0.0032f, 0.0f, 0.0f, 0.3f},
      {{0, -20, 0, 0}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {{150, 0, 0, 0}, 6.25f, 1.05f, 0.24f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s.smooth << "/" << c.s.whiten << "/" << c.s.ruddy << "/" << c.s.sharpen);
    // The input size affects only the texel row, so one size serves every case.
    BeautyConstants k = MakeBeautyConstants(c.s, kWhole, 1920, 1080);
    EXPECT_NEAR(k.radius, c.radius, 1e-4);
    EXPECT_NEAR(k.smooth, c.smooth, 1e-5);
    EXPECT_NEAR(k.micro, c.micro, 1e-6);
    EXPECT_NEAR(k.whiten, c.whiten, 1e-5);
    EXPECT_NEAR(k.tint[0], c.ruddy, 1e-7);
    EXPECT_NEAR(k.tint[1], c.sharpen, 1e-7);
    // Lanes z and w of the tint row are unused and must read as zero.
    EXPECT_EQ(k.tint[2], 0.0f);
    EXPECT_EQ(k.tint[3], 0.0f);
  }
}

TEST(BeautyConstants, TexelSizesAndCropWindow) {
  const float crop[4] = {0.125f, 0.075f, 0.875f, 0.825f};
  BeautyConstants k = MakeBeautyConstants(BeautyStrengths{}, crop, 1280, 720);
  EXPECT_FLOAT_EQ(k.texel[0], 1.0f / 1280);
  EXPECT_FLOAT_EQ(k.texel[1], 1.0f / 720);
  EXPECT_FLOAT_EQ(k.texel[2], 2.0f / 1280);
  EXPECT_FLOAT_EQ(k.texel[3], 2.0f / 720);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(k.crop[i], crop[i]);
  // The rows the shader reads, at their offsets.
  EXPECT_EQ(offsetof(BeautyConstants, radius), 16u);
  // Whiten at 28 is the last float of the second row, so radius, smooth, micro and whiten fill
  // bytes 16 to 31 with no padding.
  EXPECT_EQ(offsetof(BeautyConstants, whiten), 28u);
  EXPECT_EQ(offsetof(BeautyConstants, tint), 32u);
  EXPECT_EQ(offsetof(BeautyConstants, crop), 48u);
}

}  // namespace

}  // namespace gpu
