#include "platform/gfx/cpu/store_row.h"

#include "platform/gfx/twin.h"

namespace gfx::cpu {

namespace {

// Texels are written whole into the texture's bytes.
typedef uint32_t __attribute__((may_alias)) Texel32;

}  // namespace

// Every pixel of every draw passes here: built for portable x86-64 and for
// AVX2, picked at load time.
__attribute__((target_clones("avx2", "default"))) void StoreUnorm8Row(const float* r, const float* g, const float* b,
                                                                      const float* a, uint32_t count,
                                                                      RgbLayout layout, uint8_t* out) {
  const uint32_t sr = 8u * layout.r, sg = 8u * layout.g, sb = 8u * layout.b, sa = 8u * layout.a;
  const float* __restrict pr = r;
  const float* __restrict pg = g;
  const float* __restrict pb = b;
  const float* __restrict pa = a;
  Texel32* __restrict o = reinterpret_cast<Texel32*>(out);
  for (uint32_t i = 0; i < count; ++i)
    o[i] = (Unorm8(pr[i]) << sr) | (Unorm8(pg[i]) << sg) | (Unorm8(pb[i]) << sb) | (Unorm8(pa[i]) << sa);
}

}  // namespace gfx::cpu
