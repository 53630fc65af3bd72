// The beauty shader's constant buffer and the mapping from the user's 0-100
// strengths to it.
#pragma once

#include <cstdint>

namespace gpu {

// BeautyCB as the shader declares it: four 16-byte rows, standard packing.
struct BeautyConstants {
  float texel[4];  // 1/W, 1/H, 2/W, 2/H
  float radius;    // blur radius, half-resolution texels
  float smooth;
  float micro;
  float whiten;
  float tint[4];   // x ruddy, y sharpen, z and w unused (0)
  float crop[4];   // x0, y0, x1, y1 in input texture coordinates
};
static_assert(sizeof(BeautyConstants) == 64, "the shader reads exactly 64 bytes");

// The user's strengths (0-100) and the crop window as the pipeline holds them.
struct BeautyStrengths {
  float smooth = 45;
  float whiten = 30;
  float ruddy = 20;
  float sharpen = 0;
};

// Maps the strengths to the shader's constants for an input of width x
// height. Only smooth is limited from above and only whiten from below;
// callers pass 0-100.
BeautyConstants MakeBeautyConstants(const BeautyStrengths& s, const float crop[4], uint32_t width,
                                    uint32_t height);

}  // namespace gpu
