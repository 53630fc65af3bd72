// Native twins of the beauty shader's pixel shaders, for the CPU device: the
// same arithmetic as beauty.hlsl over rows of 8-bit pixels, with bilinear
// clamp-to-edge sampling and round-to-nearest 8-bit render targets.
//
// Each kernel fills rows [y0, y1) of its target, so the device can split a
// draw over threads. The general code handles any crop window and size;
// where the sampling grid makes it exact (whole-frame window, even sizes)
// faster code computes the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/beauty_constants.h"

// Four bytes per pixel. `bgra` tells where red and blue lie: B8G8R8A8 and
// B8G8R8X8 when true, R8G8B8A8 when false.
struct BeautyPixels {
  uint8_t* data;
  uint32_t width;
  uint32_t height;
  size_t pitch;
  bool bgra;
};

// kGeneral forces the general code; tests compare the fast code against it.
enum class BeautyKernelPath { kFastest, kGeneral };

// The shader's skin likelihood of one normalised rgb colour, 0..1.
float SkinMask(float r, float g, float b);

// PSDown: the crop window of `color` into the half-resolution `target`.
void BeautyDownRows(const BeautyConstants& cb, const BeautyPixels& color, const BeautyPixels& target,
                    uint32_t y0, uint32_t y1, BeautyKernelPath path = BeautyKernelPath::kFastest);

// PSBlurH / PSBlurV: the 7-tap box blur of the layer `low` along x / y.
void BeautyBlurHRows(const BeautyConstants& cb, const BeautyPixels& low, const BeautyPixels& target,
                     uint32_t y0, uint32_t y1, BeautyKernelPath path = BeautyKernelPath::kFastest);
void BeautyBlurVRows(const BeautyConstants& cb, const BeautyPixels& low, const BeautyPixels& target,
                     uint32_t y0, uint32_t y1, BeautyKernelPath path = BeautyKernelPath::kFastest);

// PSComp: the full-resolution composite of `color` (through the crop window)
// and the base layer `low`.
void BeautyCompRows(const BeautyConstants& cb, const BeautyPixels& color, const BeautyPixels& low,
                    const BeautyPixels& target, uint32_t y0, uint32_t y1,
                    BeautyKernelPath path = BeautyKernelPath::kFastest);
