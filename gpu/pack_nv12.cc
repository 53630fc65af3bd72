/*
 * Packs BGRA pixels on the CPU into one buffer holding the NV12 luma plane followed by the chroma
 * plane, using either the fastest kernel or the scalar one that tests treat as the reference.
 */
#include "gpu/bgra_to_nv12.h"
#include "platform/gfx/cpu/nv12_pack.h"

namespace gpu {

namespace {

void Pack(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst,
          gfx::cpu::PackKernel kernel) {
  gfx::cpu::Nv12Planes planes{dst, w, dst + static_cast<size_t>(w) * h, w};
  // The count of row pairs is (h + 1) / 2, so h = 9 gives 5, the fifth built from the ninth row
  // alone.
  gfx::cpu::PackBt709RowPairs(src, pitch, w, h, 0, (h + 1) / 2, planes, kernel);
}

}  // namespace

void PackNv12Cpu(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst) {
  Pack(src, pitch, w, h, dst, gfx::cpu::PackKernel::kFastest);
}

void PackNv12CpuScalar(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst) {
  Pack(src, pitch, w, h, dst, gfx::cpu::PackKernel::kScalar);
}

}  // namespace gpu
