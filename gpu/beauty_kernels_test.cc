#include "gpu/beauty_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace gpu {

namespace {

constexpr float kWhole[4] = {0, 0, 1, 1};

struct Image {
  Image(uint32_t w, uint32_t h, bool bgra) : w(w), h(h), bgra(bgra), bytes(static_cast<size_t>(w) * h * 4) {}
  uint8_t* At(uint32_t x, uint32_t y) { return bytes.data() + (static_cast<size_t>(y) * w + x) * 4; }
  BeautyTexture Texture() const {
    return {bytes.data(), w, h, static_cast<size_t>(w) * 4, static_cast<uint8_t>(bgra ? 2 : 0), 1,
            static_cast<uint8_t>(bgra ? 0 : 2)};
  }
  uint32_t w, h;
  bool bgra;
  std::vector<uint8_t> bytes;
};

uint8_t Unorm8(float v) { return static_cast<uint8_t>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f); }

// Runs a kernel over the rows [y0, y1) of `target` as the device does: whole
// rows by default, or runs of `run` pixels; results saturated and rounded.
void Draw(Image& target, const std::function<void(const BeautySpan&)>& kernel, uint32_t run = 0) {
  std::vector<float> r(target.w), g(target.w), b(target.w);
  if (run == 0) run = target.w;
  for (uint32_t y = 0; y < target.h; ++y) {
    for (uint32_t x0 = 0; x0 < target.w; x0 += run) {
      uint32_t n = std::min(run, target.w - x0);
      kernel({y, x0, n, target.w, target.h, r.data(), g.data(), b.data()});
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = target.At(x0 + i, y);
        p[target.bgra ? 2 : 0] = Unorm8(r[i]);
        p[1] = Unorm8(g[i]);
        p[target.bgra ? 0 : 2] = Unorm8(b[i]);
        p[3] = 255;
      }
    }
  }
}

// Draw ids as the device hands them out: a new one for every draw.
uint64_t NewDrawId() {
  static uint64_t last = 0;
  return ++last;
}

// A skin-toned area with texture and a hard edge to a blue background, so
// that every term of the composite takes part; some rows of the skin are
// in the skin mask's shadow fade and some in its highlight fade.
Image TestPicture(uint32_t w, uint32_t h, bool bgra, unsigned seed) {
  Image img(w, h, bgra);
  std::srand(seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int n = std::rand() % 17 - 8;
      bool skin = x < w * 2 / 3;
      int r = (skin ? 195 : 60) + n, g = (skin ? 150 : 90) + n + static_cast<int>(y % 7), b = (skin ? 130 : 160) + n;
      if (skin && y % 11 == 5) r = 40 + n / 2, g = 25 + n / 2, b = 20 + n / 2;
      if (skin && y % 13 == 6) r = 247 + n / 2, g = 233 + n / 2, b = 224 + n / 2;
      uint8_t* p = img.At(x, y);
      p[bgra ? 2 : 0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(g);
      p[bgra ? 0 : 2] = static_cast<uint8_t>(b);
      p[3] = 255;
    }
  }
  return img;
}

int MaxDifference(Image& a, Image& b) {
  int worst = 0;
  for (uint32_t y = 0; y < a.h; ++y)
    for (uint32_t x = 0; x < a.w; ++x)
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
  return worst;
}

// The share of bytes that differ.
double ShareOff(const Image& a, const Image& b) {
  size_t off = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) off += a.bytes[i] != b.bytes[i];
  return static_cast<double>(off) / static_cast<double>(a.bytes.size());
}

// The passes in 16-bit fixed point (the downscale through a window, and the
// composite of whole rows onto a layer of half the size without sharpening)
// may move a channel by one level against the float code; a rounding that
// leans one way would move many.
constexpr int kFixedPointLevels = 1;
constexpr double kFixedPointShareOff = 0.02;

void ExpectFixedPointBytes(Image& fixedPoint, Image& general) {
  EXPECT_LE(MaxDifference(fixedPoint, general), kFixedPointLevels);
  EXPECT_LT(ShareOff(fixedPoint, general), kFixedPointShareOff);
}

TEST(SkinMask, ColoursOfTheFilter) {
  struct Case {
    int r, g, b;
    float mask;
    float tolerance;
  } cases[] = {
      {194, 150, 130, 1.0f, 0.0f},  // typical skin, box 1
      {240, 220, 210, 1.0f, 0.0f},  // bright skin, luma 0.877, before the highlight fade
      {255, 255, 255, 0.0f, 0.0f},  // white
      {20, 12, 10, 0.0f, 0.0f},     // too dark, luma 0.053
      {40, 25, 20, 0.96f, 0.005f},  // in the shadow fade
      {128, 128, 128, 0.0f, 0.0f},  // greys lie between the boxes
      {0, 0, 0, 0.0f, 0.0f},
      {200, 200, 200, 0.0f, 0.0f},
      {60, 90, 160, 0.0f, 0.0f},    // blue
  };
  for (const Case& c : cases)
    EXPECT_NEAR(SkinMask(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f), c.mask, c.tolerance)
        << c.r << "," << c.g << "," << c.b;
}

// The 16-bit mask decides the chroma boxes in integers: for every 8-bit
// colour it gives the float mask, rounded to 1/4096, on both builds.
TEST(SkinMask, SixteenBitMaskEqualsTheFloatMaskForEveryColour) {
  constexpr uint32_t kSide = 4096;  // 4096 x 4096 texels: every colour once
  Image colours(kSide, 1, true);
  std::vector<int16_t> got(kSide);
  for (BeautyIsa isa : RunnableBeautyIsas()) {
    ASSERT_TRUE(SetBeautyIsa(isa));
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        uint32_t c = y * kSide + x;
        uint8_t* p = colours.At(x, 0);
        p[2] = static_cast<uint8_t>(c >> 16);
        p[1] = static_cast<uint8_t>(c >> 8);
        p[0] = static_cast<uint8_t>(c);
        p[3] = 255;
      }
      BeautySkinMaskRow16(colours.Texture(), 0, got.data());
      for (uint32_t x = 0; x < kSide; ++x) {
        const uint8_t* p = colours.At(x, 0);
        // The kernels normalise a byte as byte * (1 / 255), so the reference does.
        constexpr float kInv255 = 1.0f / 255.0f;
        int want = static_cast<int>(SkinMask(p[2] * kInv255, p[1] * kInv255, p[0] * kInv255) * 4096.0f + 0.5f);
        ASSERT_EQ(got[x], want) << "r " << int{p[2]} << " g " << int{p[1]} << " b " << int{p[0]} << " isa "
                                << static_cast<int>(isa);
      }
    }
  }
  SetBeautyIsa(BestBeautyIsa());
}

// Each pass: the fast code against the general code, over sizes, windows and
// runs where the fast code applies and where it must step aside.
TEST(BeautyKernels, FastPathsMatchGeneralCode) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{64, 48}, {66, 34}, {65, 35}, {17, 16}};
  const float crops[][4] = {{0, 0, 1, 1}, {0.125f, 0.075f, 0.875f, 0.825f}};
  const BeautyKernelPath kFast = BeautyKernelPath::kFastest, kGeneral = BeautyKernelPath::kGeneral;
  for (Size sz : sizes) {
    for (const auto& crop : crops) {
      for (float smooth : {0.0f, 45.0f, 100.0f}) {
        for (float sharpen : {0.0f, 40.0f}) {
          SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " crop " << crop[0] << " smooth " << smooth
                                          << " sharpen " << sharpen);
          BeautyConstants cb = MakeBeautyConstants({smooth, 30, 20, sharpen}, crop, sz.w, sz.h);
          Image input = TestPicture(sz.w, sz.h, true, sz.w);
          uint32_t lw = sz.w / 2, lh = sz.h / 2;
          Image downF(lw, lh, false), downG(lw, lh, false);
          Draw(downF, [&](const BeautySpan& s) { BeautyDownSpan(cb, input.Texture(), s, kFast); });
          Draw(downG, [&](const BeautySpan& s) { BeautyDownSpan(cb, input.Texture(), s, kGeneral); });
          // The down pass through a window or onto a layer of other than
          // half the size runs in 16-bit fixed point.
          ExpectFixedPointBytes(downF, downG);
          Image hF(lw, lh, false), hG(lw, lh, false);
          Draw(hF, [&](const BeautySpan& s) { BeautyBlurHSpan(cb, downG.Texture(), s, kFast); });
          Draw(hG, [&](const BeautySpan& s) { BeautyBlurHSpan(cb, downG.Texture(), s, kGeneral); });
          EXPECT_LE(MaxDifference(hF, hG), 1) << "blur h";
          Image vF(lw, lh, false), vG(lw, lh, false);
          uint64_t vDraw = NewDrawId();
          Draw(vF, [&](const BeautySpan& s) { BeautyBlurVSpan(cb, hG.Texture(), s, kFast, vDraw); });
          Draw(vG, [&](const BeautySpan& s) { BeautyBlurVSpan(cb, hG.Texture(), s, kGeneral); });
          EXPECT_LE(MaxDifference(vF, vG), 1) << "blur v";
          Image compF(sz.w, sz.h, true), compG(sz.w, sz.h, true), compRuns(sz.w, sz.h, true);
          uint64_t draw = NewDrawId();
          Draw(compF, [&](const BeautySpan& s) { BeautyCompSpan(cb, input.Texture(), vG.Texture(), s, draw, kFast); });
          Draw(compG, [&](const BeautySpan& s) { BeautyCompSpan(cb, input.Texture(), vG.Texture(), s, 0, kGeneral); });
          Draw(compRuns, [&](const BeautySpan& s) { BeautyCompSpan(cb, input.Texture(), vG.Texture(), s, 0, kFast); },
               7);
          // Whole rows onto a half-size layer without sharpening run in
          // 16-bit fixed point; every other case gives the general bytes.
          if (sz.w % 2 == 0 && sz.h % 2 == 0 && sharpen == 0.0f)
            ExpectFixedPointBytes(compF, compG);
          else
            EXPECT_EQ(MaxDifference(compF, compG), 0) << "comp";
          EXPECT_EQ(MaxDifference(compRuns, compG), 0) << "comp in runs of 7";
        }
      }
    }
  }
}

// Runs a kernel over whole rows of `target`, asking for finished texels.
void DrawTexels(Image& target, const std::function<void(const BeautySpan&)>& kernel) {
  std::vector<float> r(target.w), g(target.w), b(target.w);
  for (uint32_t y = 0; y < target.h; ++y) {
    BeautySpan span{y, 0, target.w, target.w, target.h, r.data(), g.data(), b.data()};
    span.texels = {target.At(0, y), static_cast<uint8_t>(target.bgra ? 2 : 0), 1,
                   static_cast<uint8_t>(target.bgra ? 0 : 2), 3};
    kernel(span);
  }
}

// Every pass stored straight as texels gives its floats stored by the
// render target, byte for byte, in both byte orders, through the whole frame
// and a crop window, on the fast and the general code, with and without
// sharpening.
TEST(BeautyKernels, TexelsEqualStoredFloats) {
  const float crop[4] = {0.125f, 0.075f, 0.875f, 0.825f};
  for (bool bgra : {true, false}) {
    for (const float* window : {kWhole, crop}) {
      for (BeautyKernelPath path : {BeautyKernelPath::kFastest, BeautyKernelPath::kGeneral}) {
        for (float sharpen : {0.0f, 40.0f}) {
          SCOPED_TRACE(testing::Message() << "bgra " << bgra << " crop " << window[0] << " sharpen " << sharpen
                                          << " general " << (path == BeautyKernelPath::kGeneral));
          BeautyConstants cb = MakeBeautyConstants({60, 30, 20, sharpen}, window, 66, 34);
          Image input = TestPicture(66, 34, true, 5);
          using Kernel = std::function<void(const BeautySpan&, uint64_t)>;
          auto both = [&](uint32_t w, uint32_t h, const Kernel& kernel) {
            Image floats(w, h, bgra), texels(w, h, bgra);
            uint64_t floatsDraw = NewDrawId(), texelsDraw = NewDrawId();
            Draw(floats, [&](const BeautySpan& s) { kernel(s, floatsDraw); });
            DrawTexels(texels, [&](const BeautySpan& s) { kernel(s, texelsDraw); });
            EXPECT_EQ(floats.bytes, texels.bytes);
            return floats;
          };
          Image low =
              both(33, 17, [&](const BeautySpan& s, uint64_t) { BeautyDownSpan(cb, input.Texture(), s, path); });
          Image h = both(33, 17, [&](const BeautySpan& s, uint64_t) { BeautyBlurHSpan(cb, low.Texture(), s, path); });
          Image v = both(33, 17, [&](const BeautySpan& s, uint64_t id) {
            BeautyBlurVSpan(cb, h.Texture(), s, path, id);
          });
          both(66, 34, [&](const BeautySpan& s, uint64_t id) {
            BeautyCompSpan(cb, input.Texture(), v.Texture(), s, id, path);
          });
        }
      }
    }
  }
}

// Crop windows (the black-bar fill crop) on the fast code give the general
// code's bytes (the 16-bit passes within their rounding): the 240-pixel
// bars of a 1080p camera, odd offsets and odd sizes, widths whose rows end
// in part of a vector, a window stretched twice, the whole frame at odd
// sizes; both byte orders, with and without sharpening.
TEST(BeautyKernels, CropWindowsOnTheFastCodeGiveTheGeneralBytes) {
  struct Window {
    uint32_t w, h;     // frame
    float x0, y0, x1, y1;  // window in pixels
  } windows[] = {
      {1920, 1080, 240, 81, 1680, 891},  // bars of 240 px, filled
      {1366, 768, 171, 57.6f, 1195, 633.6f},  // 1366 and 854: rows end with a part group
      {854, 480, 107, 36, 747, 444},
      {333, 187, 37, 11, 292, 170},
      {65, 35, 7, 3, 58, 32},
      {640, 480, 1, 1, 639, 479},
      {96, 54, 0, 0, 48, 27},
      {65, 35, 0, 0, 65, 35},
  };
  for (const Window& win : windows) {
    const float crop[4] = {win.x0 / win.w, win.y0 / win.h, win.x1 / win.w, win.y1 / win.h};
    for (bool bgra : {true, false}) {
      for (float sharpen : {0.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << win.w << "x" << win.h << " window " << win.x0 << "," << win.y0 << " "
                                        << win.x1 << "," << win.y1 << " bgra " << bgra << " sharpen " << sharpen);
        BeautyConstants cb = MakeBeautyConstants({100, 100, 100, sharpen}, crop, win.w, win.h);
        Image input = TestPicture(win.w, win.h, bgra, win.w + win.h);
        auto both = [&](uint32_t w, uint32_t h, bool fixedPoint, auto&& kernel) {
          Image fast(w, h, bgra), general(w, h, bgra);
          uint64_t draw = NewDrawId();
          DrawTexels(fast, [&](const BeautySpan& s) { kernel(s, BeautyKernelPath::kFastest, draw); });
          DrawTexels(general, [&](const BeautySpan& s) { kernel(s, BeautyKernelPath::kGeneral, 0); });
          if (fixedPoint)
            ExpectFixedPointBytes(fast, general);
          else
            EXPECT_EQ(MaxDifference(fast, general), 0);
          return general;
        };
        Image low = both(win.w / 2, win.h / 2, true, [&](const BeautySpan& s, BeautyKernelPath path, uint64_t) {
          BeautyDownSpan(cb, input.Texture(), s, path);
        });
        bool halfLayer = win.w % 2 == 0 && win.h % 2 == 0;
        auto comp = [&](const BeautySpan& s, BeautyKernelPath path, uint64_t draw) {
          BeautyCompSpan(cb, input.Texture(), low.Texture(), s, draw, path);
        };
        both(win.w, win.h, halfLayer && sharpen == 0.0f, comp);
      }
    }
  }
}

// Blocks of 4x4 nearly equal texels (each channel +-1) whose colours lie
// near the edges of the skin mask's chroma boxes and at the points of its
// luma gates where the mask reaches 0 or 1: the crop window's composite
// knows most masks from the texels' classes and must compute exactly those
// it cannot know.
Image SkinEdgePicture(uint32_t w, uint32_t h, bool bgra, unsigned seed) {
  Image img(w, h, bgra);
  std::srand(seed);
  const float cbEdges[] = {70, 77, 127, 130}, crEdges[] = {133, 145, 173, 185};
  const float lumaEdges[] = {0.06f, 0.088f, 0.112f, 0.14f, 0.88f, 0.9115f, 0.9385f, 0.97f};
  auto pick = [](const float* v, int n) { return v[std::rand() % n]; };
  auto near = [] { return static_cast<float>(std::rand() % 13 - 6) / 2.0f; };  // -3 .. 3 levels
  std::vector<int> block(3 * ((w + 3) / 4) * ((h + 3) / 4));
  for (size_t k = 0; k < block.size(); k += 3) {
    float cb = (std::rand() % 3 ? pick(cbEdges, 4) + near() : 60.0f + static_cast<float>(std::rand() % 80)) / 255.0f;
    float cr = (std::rand() % 3 ? pick(crEdges, 4) + near() : 125.0f + static_cast<float>(std::rand() % 70)) / 255.0f;
    float y = std::rand() % 2 ? pick(lumaEdges, 8) + near() / 255.0f
                              : 0.2f + static_cast<float>(std::rand() % 60) / 100.0f;
    float rgb[3] = {y + 1.5748f * (cr - 0.5f), y - 0.1873f * (cb - 0.5f) - 0.4681f * (cr - 0.5f),
                    y + 1.8556f * (cb - 0.5f)};
    for (int c = 0; c < 3; ++c) block[k + c] = static_cast<int>(std::lround(rgb[c] * 255.0f));
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int* base = &block[3 * ((y / 4) * ((w + 3) / 4) + x / 4)];
      uint8_t* p = img.At(x, y);
      for (int c = 0; c < 3; ++c) {
        uint8_t v = static_cast<uint8_t>(std::clamp(base[c] + std::rand() % 3 - 1, 0, 255));
        p[bgra ? 2 - c : c] = v;
      }
      p[3] = 255;
    }
  }
  return img;
}

// Bricks of skin and of a blue wall, 40 texels wide and 8 high, each row of
// bricks moved by half a brick: near the rows' joints a mask cross's rows
// above or below change where its own row does not.
Image BrickPicture(uint32_t w, uint32_t h, bool bgra, unsigned seed) {
  Image img(w, h, bgra);
  std::srand(seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t row = y / 8;
      bool skin = ((x + (row % 2) * 20) / 40 + row) % 2 == 0;
      int n = std::rand() % 5 - 2;
      uint8_t* p = img.At(x, y);
      p[bgra ? 2 : 0] = static_cast<uint8_t>((skin ? 200 : 60) + n);
      p[1] = static_cast<uint8_t>((skin ? 150 : 90) + n);
      p[bgra ? 0 : 2] = static_cast<uint8_t>((skin ? 130 : 160) + n);
      p[3] = 255;
    }
  }
  return img;
}

void CropWindowMasksAtTheSkinEdges(Image (*picture)(uint32_t, uint32_t, bool, unsigned)) {
  struct Case {
    uint32_t w, h, lowW, lowH;
    float crop[4];
  } cases[] = {
      {480, 270, 240, 135, {0.125f, 0.075f, 0.875f, 0.825f}},
      {333, 187, 166, 93, {0.11f, 0.06f, 0.877f, 0.91f}},
      {200, 120, 67, 40, {0.0f, 0.0f, 0.6f, 0.7f}},
  };
  for (const Case& c : cases) {
    for (bool bgra : {true, false}) {
      for (float sharpen : {0.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " crop " << c.crop[0] << " bgra " << bgra
                                        << " sharpen " << sharpen);
        BeautyConstants cb = MakeBeautyConstants({100, 100, 100, sharpen}, c.crop, c.w, c.h);
        Image input = picture(c.w, c.h, bgra, c.w + (bgra ? 1 : 0));
        Image low = TestPicture(c.lowW, c.lowH, bgra, c.h);
        Image fast(c.w, c.h, bgra), general(c.w, c.h, bgra);
        uint64_t draw = NewDrawId();
        DrawTexels(fast, [&](const BeautySpan& s) {
          BeautyCompSpan(cb, input.Texture(), low.Texture(), s, draw, BeautyKernelPath::kFastest);
        });
        DrawTexels(general, [&](const BeautySpan& s) {
          BeautyCompSpan(cb, input.Texture(), low.Texture(), s, 0, BeautyKernelPath::kGeneral);
        });
        if (2 * c.lowW == c.w && 2 * c.lowH == c.h && sharpen == 0.0f)
          ExpectFixedPointBytes(fast, general);
        else
          EXPECT_EQ(MaxDifference(fast, general), 0);
      }
    }
  }
}

// The crop window's composite over pictures at the skin mask's edges and of
// bricks gives the general code's bytes (the 16-bit composite within its
// rounding), in both byte orders, with and without sharpening, onto a
// half-width layer and another one, in both builds (which find the texels'
// classes and pick the known sums differently).
TEST(BeautyKernels, CropWindowMasksAtTheSkinEdgesGiveTheGeneralBytes) {
  for (BeautyIsa isa : {BeautyIsa::kPortable, BeautyIsa::kAvx2}) {
    if (!SetBeautyIsa(isa)) continue;
    SCOPED_TRACE(testing::Message() << "avx2 " << (isa == BeautyIsa::kAvx2));
    for (auto picture : {SkinEdgePicture, BrickPicture}) CropWindowMasksAtTheSkinEdges(picture);
  }
  SetBeautyIsa(BestBeautyIsa());
}

// The whole filter's passes in order, as the pipeline chains them; every
// output's bytes appended to `out`.
void RunFilter(const Image& input, const BeautyStrengths& strengths, const float crop[4], BeautyKernelPath path,
               std::vector<uint8_t>* out) {
  BeautyConstants cb = MakeBeautyConstants(strengths, crop, input.w, input.h);
  uint32_t lw = input.w / 2, lh = input.h / 2;
  Image a(lw, lh, false), b(lw, lh, false), result(input.w, input.h, input.bgra);
  auto keep = [&](const Image& img) { out->insert(out->end(), img.bytes.begin(), img.bytes.end()); };
  DrawTexels(a, [&](const BeautySpan& s) { BeautyDownSpan(cb, input.Texture(), s, path); });
  keep(a);
  for (int i = 0; i < 2; ++i) {
    DrawTexels(b, [&](const BeautySpan& s) { BeautyBlurHSpan(cb, a.Texture(), s, path); });
    keep(b);
    uint64_t draw = NewDrawId();
    DrawTexels(a, [&](const BeautySpan& s) { BeautyBlurVSpan(cb, b.Texture(), s, path, draw); });
    keep(a);
  }
  uint64_t draw = NewDrawId();
  DrawTexels(result, [&](const BeautySpan& s) { BeautyCompSpan(cb, input.Texture(), a.Texture(), s, draw, path); });
  keep(result);
}

// Every build of the kernels the processor runs gives the portable build's
// bytes in every pass: fast and general code, whole frame and crop window,
// realistic and odd sizes, default and full strengths.
TEST(BeautyKernels, EveryBuildGivesThePortableBytes) {
  std::vector<BeautyIsa> isas = RunnableBeautyIsas();
  if (isas.size() < 2) GTEST_SKIP() << "the processor runs only the portable build";
  struct Case {
    uint32_t w, h;
    float crop[4];
  } cases[] = {
      {1280, 720, {0, 0, 1, 1}},
      {65, 35, {0, 0, 1, 1}},
      {1366, 768, {0.125f, 0.075f, 0.875f, 0.825f}},
      {333, 187, {0.11f, 0.06f, 0.877f, 0.91f}},
  };
  for (const Case& c : cases) {
    for (BeautyStrengths strengths : {BeautyStrengths{45, 30, 20, 0}, BeautyStrengths{100, 100, 100, 100}}) {
      for (BeautyKernelPath path : {BeautyKernelPath::kFastest, BeautyKernelPath::kGeneral}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " crop " << c.crop[0] << " smooth "
                                        << strengths.smooth << " general " << (path == BeautyKernelPath::kGeneral));
        Image input = TestPicture(c.w, c.h, true, c.w);
        std::vector<uint8_t> portable, other;
        ASSERT_TRUE(SetBeautyIsa(BeautyIsa::kPortable));
        RunFilter(input, strengths, c.crop, path, &portable);
        for (size_t i = 1; i < isas.size(); ++i) {
          ASSERT_TRUE(SetBeautyIsa(isas[i]));
          other.clear();
          RunFilter(input, strengths, c.crop, path, &other);
          EXPECT_TRUE(portable == other) << "build " << static_cast<int>(isas[i]);
        }
      }
    }
  }
  SetBeautyIsa(BestBeautyIsa());
}

// The layer's box mean stored as texels rounds like the render target for
// every block sum of a channel, 0 to 1020, in both byte orders.
TEST(BeautyKernels, DownTexelsRoundEveryBlockSum) {
  constexpr uint32_t kSums = 1021;
  Image input(2 * kSums, 2, true);
  for (uint32_t sum = 0; sum < kSums; ++sum) {
    for (uint32_t i = 0; i < 4; ++i) {
      // Different sums in the three channels tell a swap of channels.
      uint8_t* p = input.At(2 * sum + i % 2, i / 2);
      for (uint32_t c = 0; c < 3; ++c) {
        uint32_t channelSum = (sum + 340 * c) % kSums;
        p[c] = static_cast<uint8_t>(channelSum / 4 + (i < channelSum % 4 ? 1 : 0));
      }
      p[3] = 255;
    }
  }
  BeautyConstants cb = MakeBeautyConstants({60, 30, 20, 0}, kWhole, 2 * kSums, 2);
  for (BeautyIsa isa : RunnableBeautyIsas()) {
    ASSERT_TRUE(SetBeautyIsa(isa));
    for (bool bgra : {true, false}) {
      Image floats(kSums, 1, bgra), texels(kSums, 1, bgra);
      Draw(floats, [&](const BeautySpan& s) { BeautyDownSpan(cb, input.Texture(), s); });
      DrawTexels(texels, [&](const BeautySpan& s) { BeautyDownSpan(cb, input.Texture(), s); });
      EXPECT_EQ(floats.bytes, texels.bytes) << "bgra " << bgra << " build " << static_cast<int>(isa);
    }
  }
  SetBeautyIsa(BestBeautyIsa());
}

// Rows of one draw in any order, as the device's threads take them, give
// the same picture; a new draw id drops the masks of the last draw.
TEST(BeautyKernels, MaskReuseFollowsTheDraw) {
  BeautyConstants cb = MakeBeautyConstants({60, 30, 20, 30}, kWhole, 64, 48);
  Image first = TestPicture(64, 48, true, 7), second = TestPicture(64, 48, true, 8);
  Image low(32, 24, false);
  Draw(low, [&](const BeautySpan& s) { BeautyDownSpan(cb, first.Texture(), s); });
  auto comp = [&](Image& input, Image& out, uint64_t draw) {
    Draw(out, [&](const BeautySpan& s) { BeautyCompSpan(cb, input.Texture(), low.Texture(), s, draw); });
  };
  Image ref1(64, 48, true), ref2(64, 48, true);
  comp(first, ref1, 0);
  comp(second, ref2, 0);
  Image a(64, 48, true), b(64, 48, true);
  comp(first, a, 5);
  // Same texture memory, new contents, new draw.
  std::vector<uint8_t> saved = first.bytes;
  first.bytes = second.bytes;
  comp(first, b, 6);
  first.bytes = saved;
  EXPECT_EQ(MaxDifference(a, ref1), 0);
  EXPECT_EQ(MaxDifference(b, ref2), 0);
  // Rows out of order within one draw.
  Image shuffled(64, 48, true);
  std::vector<float> r(64), g(64), bl(64);
  for (uint32_t k = 0; k < 48; ++k) {
    uint32_t y = (k * 29) % 48;
    BeautyCompSpan(cb, first.Texture(), low.Texture(), {y, 0, 64, 64, 48, r.data(), g.data(), bl.data()}, 9);
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* p = shuffled.At(x, y);
      p[2] = Unorm8(r[x]);
      p[1] = Unorm8(g[x]);
      p[0] = Unorm8(bl[x]);
      p[3] = 255;
    }
  }
  EXPECT_EQ(MaxDifference(shuffled, ref1), 0);
}

TEST(BeautyKernels, HugeRadiusStillBlursWithClampedTaps) {
  BeautyConstants cb = MakeBeautyConstants({2000, 0, 0, 0}, kWhole, 64, 48);
  Image input = TestPicture(32, 24, false, 5);
  Image h(32, 24, false), ref(32, 24, false);
  Draw(h, [&](const BeautySpan& s) { BeautyBlurHSpan(cb, input.Texture(), s); });
  Draw(ref, [&](const BeautySpan& s) { BeautyBlurHSpan(cb, input.Texture(), s, BeautyKernelPath::kGeneral); });
  EXPECT_EQ(MaxDifference(h, ref), 0);
}

}  // namespace

}  // namespace gpu
