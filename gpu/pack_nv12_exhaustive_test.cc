// The fast kernel against the formula on every input that chroma can see.
// A chroma byte depends only on the three channel sums of its 2x2 block
// (0..1020 each), so every triple of sums is packed once: about a billion
// blocks, hence a long test.
#include <gtest/gtest.h>

#include <vector>

#include "platform/gfx/cpu/nv12_pack.h"

namespace gpu {

namespace {

constexpr uint32_t kMaxSum = 4 * 255;
constexpr uint32_t kBlocks = kMaxSum + 1;  // one per blue sum
constexpr uint32_t kWidth = 2 * kBlocks;

// The four values of one channel in a block, adding up to `sum`.
uint8_t Share(uint32_t sum, uint32_t index) { return static_cast<uint8_t>(sum / 4 + (sum % 4 > index)); }

void SetBlockChannel(std::vector<uint8_t>& row0, std::vector<uint8_t>& row1, uint32_t block,
                     uint32_t channel, uint32_t sum) {
  size_t left = 8 * static_cast<size_t>(block) + channel;
  row0[left] = Share(sum, 0);
  row0[left + 4] = Share(sum, 1);
  row1[left] = Share(sum, 2);
  row1[left + 4] = Share(sum, 3);
}

bool HasAvx2Fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

TEST(PackNv12CpuExhaustive, ChromaEqualsTheFormulaForEveryBlockSum) {
  if (!HasAvx2Fma()) GTEST_SKIP() << "no AVX2 + FMA: only the formula itself runs";
  std::vector<uint8_t> row0(4 * kWidth, 255), row1(4 * kWidth, 255);
  for (uint32_t b = 0; b < kBlocks; ++b) SetBlockChannel(row0, row1, b, 0, b);
  std::vector<uint8_t> luma0(kWidth), luma1(kWidth), want(kWidth), got(kWidth);
  for (uint32_t g = 0; g <= kMaxSum; ++g) {
    for (uint32_t r = 0; r <= kMaxSum; ++r) {
      for (uint32_t b = 0; b < kBlocks; ++b) {
        SetBlockChannel(row0, row1, b, 1, g);
        SetBlockChannel(row0, row1, b, 2, r);
      }
      gfx::cpu::PackChromaRowScalar(row0.data(), row1.data(), 0, kWidth, want.data());
      gfx::cpu::PackRowPairAvx2(row0.data(), row1.data(), kWidth, luma0.data(), luma1.data(),
                                got.data());
      ASSERT_TRUE(got == want) << "green sum " << g << ", red sum " << r;
    }
  }
}

}  // namespace

}  // namespace gpu
