// The render-target store of the CPU device: a row of pixel-shader results
// (floats per channel) into 8-bit texels.
#pragma once

#include <cstdint>

#include "platform/gfx/cpu/video_convert.h"

namespace gfx::cpu {

// Each channel saturated to 0..1 (NaN as 0) and rounded to nearest, as the
// platform converts to UNORM; all four channels written.
void StoreUnorm8Row(const float* r, const float* g, const float* b, const float* a, uint32_t count,
                    RgbLayout layout, uint8_t* out);

}  // namespace gfx::cpu
