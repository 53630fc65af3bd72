// Native twins of the beauty shader's pixel shaders, for the CPU device: the
// same arithmetic as beauty.hlsl over 8-bit textures, with bilinear
// clamp-to-edge sampling.
//
// Each kernel computes one run of one render-target row (the unit in which
// the device spreads a draw over its threads) and writes colours 0..1 before
// saturation; the device stores them, rounding to nearest. The general code
// handles any crop window, size and run. Whole rows take faster code: with a
// crop window (the fill crop of black bars) the taps of each column are made
// once and groups of columns are sampled in registers, giving the general
// code's bytes; the half-size layer and, for the whole-frame window, the
// input are read on their exact grid, and only the box mean of the layer
// (whole window, even sizes) and the merged blur taps may differ from the
// general code, by at most 1/255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/beauty_constants.h"

namespace gpu {

// A bound texture of 4-byte texels; r, g, b are the byte offsets of the
// channels within a texel (B8G8R8A8: 2, 1, 0; R8G8B8A8: 0, 1, 2).
struct BeautyTexture {
  const uint8_t* data;
  uint32_t width;
  uint32_t height;
  size_t pitch;
  uint8_t r, g, b;
};

// Finished texels of a render target row: 4 bytes each, r, g, b, a the byte
// offsets of the channels.
struct BeautyTexels {
  uint8_t* data = nullptr;  // texel of column span.x0
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Row y, columns [x0, x0 + count) of a render target (viewport) of
// targetWidth x targetHeight pixels; results go to r, g, b (count values),
// or, when texels.data is set, saturated, rounded to nearest and stored as
// texels with alpha 255, as the render target stores them (r, g and b are
// then scratch space).
struct BeautySpan {
  uint32_t y;
  uint32_t x0;
  uint32_t count;
  uint32_t targetWidth;
  uint32_t targetHeight;
  float* r;
  float* g;
  float* b;
  BeautyTexels texels{};
};

// kGeneral forces the general code; tests compare the fast code against it.
enum class BeautyKernelPath { kFastest, kGeneral };

// The kernels exist as two builds of the same code, which give the same
// bytes: portable x86-64, and x86-64-v3 (AVX2); kAvx512 is the AVX2 build
// with its 512-bit loops (AVX-512 BW) switched on. The processor's best
// runs, unless a test picks another to compare them. SetBeautyIsa is false
// (and changes nothing) when the processor cannot run that build; switch
// only while no kernel runs.
enum class BeautyIsa { kPortable, kAvx2, kAvx512 };
// Every build the processor runs, portable first.
std::vector<BeautyIsa> RunnableBeautyIsas();
BeautyIsa BestBeautyIsa();
bool SetBeautyIsa(BeautyIsa isa);

// The shader's skin likelihood of one normalised rgb colour, 0..1.
float SkinMask(float r, float g, float b);

// SkinMask of each texel of row y of `color` in steps of 1/4096, rounded to
// the nearest step: the mask as the whole-frame composite computes it in
// 16-bit lanes (exposed for tests).
void BeautySkinMaskRow16(const BeautyTexture& color, uint32_t y, int16_t* out);

// PSDown: the crop window of the input `color` into a half-resolution layer.
void BeautyDownSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span,
                    BeautyKernelPath path = BeautyKernelPath::kFastest);

// PSBlurH / PSBlurV: the 7-tap box blur of the layer `low` along x / y.
// drawId as for BeautyCompSpan: with it a thread decodes each layer row once
// per draw for the vertical blur.
void BeautyBlurHSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path = BeautyKernelPath::kFastest);
void BeautyBlurVSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path = BeautyKernelPath::kFastest, uint64_t drawId = 0);

// PSComp: the full-resolution composite of `color` (through the crop window)
// and the base layer `low`. drawId must differ between draws (0 = unknown):
// with it a thread reuses the skin mask of input rows it already computed
// in the same draw, so each input pixel's mask is computed once.
void BeautyCompSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautyTexture& low,
                    const BeautySpan& span, uint64_t drawId = 0,
                    BeautyKernelPath path = BeautyKernelPath::kFastest);

}  // namespace gpu
