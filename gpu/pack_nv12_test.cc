#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gpu/bgra_to_nv12.h"

namespace gpu {

namespace {

struct Bgr {
  uint8_t b, g, r;
};

std::vector<uint8_t> Uniform(uint32_t w, uint32_t h, Bgr c) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = 255;
  }
  return px;
}

using PackFn = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*);

TEST(PackNv12Cpu, ReferenceColours) {
  struct Case {
    const char* name;
    Bgr colour;
    int y, cb, cr;
  } cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 63, 102, 240},
      {"blue", {255, 0, 0}, 32, 240, 118},
  };
  for (PackFn pack : {PackNv12CpuScalar, PackNv12Cpu}) {
    for (const Case& c : cases) {
      constexpr uint32_t w = 40, h = 4;  // wide enough for the vector kernel
      auto src = Uniform(w, h, c.colour);
      std::vector<uint8_t> out(w * h * 3 / 2);
      pack(src.data(), w * 4, w, h, out.data());
      for (uint32_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << c.name << " luma " << i;
      for (uint32_t i = w * h; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], c.cb) << c.name << " Cb " << i;
        ASSERT_EQ(out[i + 1], c.cr) << c.name << " Cr " << i;
      }
    }
  }
}

TEST(PackNv12Cpu, EveryGreyHasNeutralChroma) {
  for (PackFn pack : {PackNv12CpuScalar, PackNv12Cpu}) {
    for (int v = 0; v < 256; ++v) {
      auto g = static_cast<uint8_t>(v);
      auto src = Uniform(32, 2, {g, g, g});
      std::vector<uint8_t> out(32 * 3);
      pack(src.data(), 32 * 4, 32, 2, out.data());
      for (size_t i = 64; i < out.size(); ++i) ASSERT_EQ(out[i], 128) << "grey " << v;
    }
  }
}

TEST(PackNv12Cpu, BlackAndWhiteBlockKeepsEachLumaAndAveragesChroma) {
  // 2x2: black, white on top; white, black below.
  const uint8_t src[16] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
  for (PackFn pack : {PackNv12CpuScalar, PackNv12Cpu}) {
    uint8_t out[6];
    pack(src, 8, 2, 2, out);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 235);
    EXPECT_EQ(out[2], 235);
    EXPECT_EQ(out[3], 16);
    EXPECT_EQ(out[4], 128);
    EXPECT_EQ(out[5], 128);
  }
}

TEST(PackNv12Cpu, FastKernelEqualsTheFormulaOnRandomFrames) {
  std::mt19937 rng(20261216);
  // Widths around the vector steps (16 and 32 pixels), odd ones included;
  // odd heights take their last row twice for chroma.
  const uint32_t widths[] = {2, 14, 16, 18, 31, 32, 33, 47, 64, 66, 97, 130, 1282};
  const uint32_t heights[] = {2, 3, 6, 9};
  for (uint32_t w : widths) {
    for (uint32_t h : heights) {
      uint32_t pitch = w * 4 + 4 * (rng() % 9);
      std::vector<uint8_t> src(static_cast<size_t>(pitch) * h);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      // One spare byte: with an odd width the last Cr of the last chroma
      // row lands just past the frame.
      size_t size = static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2) + 1;
      std::vector<uint8_t> want(size), got(size);
      PackNv12CpuScalar(src.data(), pitch, w, h, want.data());
      PackNv12Cpu(src.data(), pitch, w, h, got.data());
      ASSERT_EQ(got, want) << w << "x" << h;
    }
  }
}

TEST(PackNv12Cpu, FastKernelEqualsTheFormulaForEveryColour) {
  // 4096 x 4096 pixels: pixel i has B, G, R = the bytes of i, so every
  // 8-bit colour goes through the luma formula once (and chroma sees 4M
  // blocks of neighbouring colours).
  constexpr uint32_t w = 4096, h = 4096;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    src[4 * static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    src[4 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(i >> 8);
    src[4 * static_cast<size_t>(i) + 2] = static_cast<uint8_t>(i >> 16);
  }
  std::vector<uint8_t> want(static_cast<size_t>(w) * h * 3 / 2), got(want.size());
  PackNv12CpuScalar(src.data(), w * 4, w, h, want.data());
  PackNv12Cpu(src.data(), w * 4, w, h, got.data());
  ASSERT_TRUE(want == got);
}

}  // namespace

}  // namespace gpu
