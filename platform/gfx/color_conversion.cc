/*
 * Derives the YUV-to-RGB coefficients from the matrix and range fields of the two colour spaces,
 * and tells the channel order of the 4-byte texel formats.
 */
#include "platform/gfx/color_conversion.h"

namespace gfx {

namespace {
constexpr float kBt601Kr = 0.299f, kBt601Kb = 0.114f;
constexpr float kBt709Kr = 0.2126f, kBt709Kb = 0.0722f;
}  // namespace

RgbLayout LayoutOf(Format format) {
  if (format == FORMAT_R8G8B8A8_UNORM) return {0, 1, 2, 3};
  // Every format other than R8G8B8A8 is treated as blue-first.
  return {2, 1, 0, 3};
}

ColorConversion MakeConversion(const VideoProcessorColorSpace& yuv,
                               const VideoProcessorColorSpace& rgb) {
  ColorConversion c{};
  // Any nonzero matrix value selects the BT.709 weights, and zero selects BT.601.
  c.kr = yuv.yCbCrMatrix ? kBt709Kr : kBt601Kr;
  c.kb = yuv.yCbCrMatrix ? kBt709Kb : kBt601Kb;
  c.kg = 1.0f - c.kr - c.kb;
  // Nominal range 0 (undefined) is taken as studio range, as video usually is.
  bool fullYuv = yuv.nominalRange == 2;
  c.yOffset = fullYuv ? 0.0f : 16.0f;
  c.yScale = fullYuv ? 255.0f : 219.0f;
  c.cScale = fullYuv ? 255.0f : 224.0f;
  bool limitedRgb = rgb.rgbRange == 1;
  c.rgbOffset = limitedRgb ? 16.0f : 0.0f;
  c.rgbScale = limitedRgb ? 219.0f : 255.0f;
  // Studio YUV to full RGB: ya = 255/219 ≈ 1.164 and cs = 255/224 ≈ 1.138. For BT.709 that gives
  // crR = 1.138 * 2 * (1 - 0.2126) ≈ 1.793.
  c.ya = c.rgbScale / c.yScale;
  float cs = c.rgbScale / c.cScale;
  c.crR = cs * 2.0f * (1.0f - c.kr);
  c.cbB = cs * 2.0f * (1.0f - c.kb);
  c.cbG = -cs * 2.0f * (1.0f - c.kb) * c.kb / c.kg;
  c.crG = -cs * 2.0f * (1.0f - c.kr) * c.kr / c.kg;
  return c;
}

bool IsBt709StudioToFull(const VideoProcessorColorSpace& yuv, const VideoProcessorColorSpace& rgb) {
  // Only matrix value 1 matches here. A nominal range of 0 counts as studio range, as it does in
  // MakeConversion.
  return yuv.yCbCrMatrix == 1 && yuv.nominalRange != 2 && rgb.rgbRange == 0;
}

}  // namespace gfx
