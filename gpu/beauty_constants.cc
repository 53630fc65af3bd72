/*
 * Turns the user's 0-100 strengths and a crop window into the 64-byte constant block the beauty
 * shader reads for an input of a given size.
 */
#include "gpu/beauty_constants.h"

#include <algorithm>
#include <cmath>

namespace gpu {

namespace {

// A smooth setting at or below this gives no blur at all.
constexpr float kNoBlurSmooth = 0.01f;
constexpr float kMaxExtraRadius = 3.5f;
constexpr float kSmoothExponent = 0.85f;
constexpr float kSmoothGain = 1.05f;
constexpr float kMicroFrom = 75.0f;
constexpr float kMicroGain = 0.08f;
constexpr float kMicroSpan = 25.0f;
constexpr float kWhitenExponent = 1.15f;
constexpr float kWhitenGain = 0.3f;
constexpr float kRuddyGain = 0.045f;
constexpr float kSharpenGain = 0.6f;

}  // namespace

BeautyConstants MakeBeautyConstants(const BeautyStrengths& s, const float crop[4], uint32_t width,
                                    uint32_t height) {
  // Value-initialised, so tint[2] and tint[3] stay 0.
  BeautyConstants c{};
  float w = static_cast<float>(width);
  float h = static_cast<float>(height);
  c.texel[0] = 1.0f / w;
  c.texel[1] = 1.0f / h;
  c.texel[2] = 2.0f / w;
  c.texel[3] = 2.0f / h;
  // The radius and smooth thresholds differ: at exactly 0.01 the radius is 0 while smooth is
  // 0.0001^0.85 * 1.05, about 0.000418.
  c.radius = s.smooth <= kNoBlurSmooth ? 0.0f : (s.smooth / 100.0f) * kMaxExtraRadius + 1.0f;
  // The min caps smooth at 1.05, but radius and micro are not capped: smooth 150 gives radius 6.25
  // and micro 0.24.
  c.smooth = s.smooth <= 0.0f ? 0.0f : std::pow(std::min(s.smooth / 100.0f, 1.0f), kSmoothExponent) * kSmoothGain;
  c.micro = s.smooth > kMicroFrom ? (s.smooth - kMicroFrom) * kMicroGain / kMicroSpan : 0.0f;
  // Negative whiten clamps to 0; 30 gives 0.3^1.15 * 0.3, about 0.0751.
  c.whiten = std::pow(std::max(s.whiten, 0.0f) / 100.0f, kWhitenExponent) * kWhitenGain;
  c.tint[0] = (s.ruddy / 100.0f) * kRuddyGain;
  c.tint[1] = (s.sharpen / 100.0f) * kSharpenGain;
  for (int i = 0; i < 4; ++i) c.crop[i] = crop[i];
  return c;
}

}  // namespace gpu
