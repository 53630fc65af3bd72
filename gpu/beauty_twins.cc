#include "gpu/beauty_twins.h"

#include <cstring>

#include "gpu/beauty_constants.h"
#include "gpu/beauty_kernels.h"
#include "platform/gfx/twin.h"

namespace gpu {

namespace {

// BeautyCB at b0 as the host wrote it; zeros when it is not bound.
BeautyConstants ConstantsOf(const gfx::ShaderBindings& b) {
  BeautyConstants c{};
  if (b.constants[0] && b.constantSize[0] >= sizeof c) std::memcpy(&c, b.constants[0], sizeof c);
  return c;
}

BeautyTexture TextureOf(const gfx::SampledTexture& t) {
  return {t.data, t.width, t.height, t.rowPitch, t.rOffset, t.gOffset, t.bOffset};
}

// The run in viewport coordinates: p is 0 at the viewport's left and top
// edges and 1 at its right and bottom edges.
BeautySpan SpanOf(const gfx::ShaderBindings& b, const gfx::PixelSpan& s) {
  uint32_t left = static_cast<uint32_t>(b.viewport.topLeftX);
  uint32_t top = static_cast<uint32_t>(b.viewport.topLeftY);
  return {s.y - top,
          s.x0 - left,
          s.count,
          static_cast<uint32_t>(b.viewport.width),
          static_cast<uint32_t>(b.viewport.height),
          s.r,
          s.g,
          s.b};
}

// Every pixel shader writes alpha 1; a texture that is not bound samples as
// zero, as on the platform.
bool Finish(const gfx::PixelSpan& s, bool bound) {
  for (uint32_t i = 0; i < s.count; ++i) s.a[i] = 1.0f;
  if (!bound) {
    for (uint32_t i = 0; i < s.count; ++i) s.r[i] = s.g[i] = s.b[i] = 0.0f;
  }
  return bound;
}

// Runs a kernel over the span, storing finished texels when the device
// offers them (sparing it the float arrays and the alpha).
template <typename Kernel>
void RunKernel(const gfx::ShaderBindings& b, const gfx::PixelSpan& s, bool bound, Kernel kernel) {
  BeautySpan span = SpanOf(b, s);
  if (s.texels && bound) {
    span.texels = {s.texels, s.texelR, s.texelG, s.texelB, s.texelA};
    kernel(span);
    *s.texelsWritten = true;
  } else if (Finish(s, bound)) {
    kernel(span);
  }
}

void VSFullTwin(const gfx::ShaderBindings& b, uint32_t id, gfx::VertexOutput* out) {
  BeautyConstants c = ConstantsOf(b);
  float px = static_cast<float>((id << 1) & 2);
  float py = static_cast<float>(id & 2);
  out->position = {px * 2.0f - 1.0f, 1.0f - py * 2.0f, 0.0f, 1.0f};
  // TEXCOORD0 uv, then TEXCOORD1 p, in the order of VSOut.
  out->varyings[0] = {c.crop[0] + px * (c.crop[2] - c.crop[0]), c.crop[1] + py * (c.crop[3] - c.crop[1]), 0, 0};
  out->varyings[1] = {px, py, 0, 0};
}

void PSDownTwin(const gfx::ShaderBindings& b, const gfx::PixelSpan& s) {
  RunKernel(b, s, b.textures[0].data,
            [&](const BeautySpan& span) { BeautyDownSpan(ConstantsOf(b), TextureOf(b.textures[0]), span); });
}

void PSBlurHTwin(const gfx::ShaderBindings& b, const gfx::PixelSpan& s) {
  RunKernel(b, s, b.textures[1].data,
            [&](const BeautySpan& span) { BeautyBlurHSpan(ConstantsOf(b), TextureOf(b.textures[1]), span); });
}

void PSBlurVTwin(const gfx::ShaderBindings& b, const gfx::PixelSpan& s) {
  RunKernel(b, s, b.textures[1].data, [&](const BeautySpan& span) {
    BeautyBlurVSpan(ConstantsOf(b), TextureOf(b.textures[1]), span, BeautyKernelPath::kFastest, b.drawId);
  });
}

void PSCompTwin(const gfx::ShaderBindings& b, const gfx::PixelSpan& s) {
  RunKernel(b, s, b.textures[0].data && b.textures[1].data, [&](const BeautySpan& span) {
    BeautyCompSpan(ConstantsOf(b), TextureOf(b.textures[0]), TextureOf(b.textures[1]), span, b.drawId);
  });
}

}  // namespace

void RegisterBeautyTwins() {
  gfx::RegisterVertexTwin("VSFull", VSFullTwin);
  gfx::RegisterPixelTwin("PSDown", PSDownTwin);
  gfx::RegisterPixelTwin("PSBlurH", PSBlurHTwin);
  gfx::RegisterPixelTwin("PSBlurV", PSBlurVTwin);
  gfx::RegisterPixelTwin("PSComp", PSCompTwin);
}

}  // namespace gpu
