// Native twins of shader entry points, for the CPU backend.
//
// The component that owns an HLSL program registers, for each entry point,
// a C++ function that computes what the shader computes. When the CPU device
// is given compiled code (SPIR-V), it reads the entry point's name from the
// code and binds the shader to the twin registered under that name; code
// whose entry point has no twin is refused (E_INVALIDARG). Register the twins
// before creating the shaders; registering a name again replaces its twin.
//
// Draw on the CPU backend:
//  1. The vertex twin runs for vertices startVertex .. startVertex + 2 and
//     returns, per vertex, the clip-space position (Direct3D convention:
//     x right, y up, w = 1) and up to kMaxVaryings varyings: the members of
//     the shader's output structure after SV_POSITION, in declaration order,
//     each as a Float4 (unused components 0).
//  2. The triangle is mapped onto the viewport; each covered render-target
//     row becomes one PixelSpan, varyings interpolated linearly at pixel
//     centres. Rows are spread over the device's thread pool, so a pixel twin
//     runs on several threads at once for different rows: it must keep no
//     state of its own and must not allocate.
//  3. The pixel twin writes span.count colours (0..1, red, green, blue,
//     alpha in separate arrays). The device saturates them to 0..1 and
//     stores them into the render target's format, rounding to nearest.
//     Fast path: when span.texels is set (an 8-bit UNORM target, every
//     channel written), a twin may instead store the finished texels there
//     itself, rounded the same way, and set *span.texelsWritten; the device
//     then stores nothing. This spares the float arrays and the alpha.
//
// Bindings seen by the twins (ShaderBindings): constant buffers by slot bN
// (the bytes as the host wrote them), textures by slot tN (SampledTexture,
// with the Direct3D clamp/bilinear rules as helpers), samplers by slot sN,
// and the size of the render target and the viewport.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/gfx/gfx.h"

namespace gfx {

constexpr uint32_t kMaxConstantBuffers = 4;
constexpr uint32_t kMaxShaderResources = 8;
constexpr uint32_t kMaxSamplers = 4;
constexpr uint32_t kMaxVaryings = 4;

struct Float4 {
  float x = 0, y = 0, z = 0, w = 0;
};

// How a render target stores a channel of a pixel shader's result as an
// 8-bit UNORM: saturated to 0..1 (NaN as 0), then rounded to nearest. The
// device's store and every twin that writes finished texels itself use
// this one rule, so that both give the same bytes.
inline uint32_t Unorm8(float v) {
  v = v > 0.0f ? v : 0.0f;
  v = v < 1.0f ? v : 1.0f;
  return static_cast<uint32_t>(static_cast<int32_t>(v * 255.0f + 0.5f));
}

// A texture bound at slot tN: 4-byte texels (B8G8R8A8, B8G8R8X8 or
// R8G8B8A8). Channel offsets hide the byte order: red is data[.. + rOffset].
struct SampledTexture {
  const uint8_t* data = nullptr;  // first row; null when nothing is bound
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowPitch = 0;  // bytes from one row to the next
  Format format = FORMAT_UNKNOWN;
  uint8_t rOffset = 2, gOffset = 1, bOffset = 0, aOffset = 3;
  bool alphaIsOne = false;  // X formats: alpha reads as 1

  const uint8_t* Texel(uint32_t x, uint32_t y) const { return data + y * rowPitch + x * 4; }

  // Texel (x, y) with coordinates clamped to the edges; channels in 0..1.
  Float4 LoadClamp(int x, int y) const {
    x = std::clamp(x, 0, static_cast<int>(width) - 1);
    y = std::clamp(y, 0, static_cast<int>(height) - 1);
    const uint8_t* t = Texel(x, y);
    constexpr float k = 1.0f / 255.0f;
    return {t[rOffset] * k, t[gOffset] * k, t[bOffset] * k, alphaIsOne ? 1.0f : t[aOffset] * k};
  }

  // Bilinear sample at texture coordinates (u, v) with clamp-to-edge
  // addressing: texel centres lie at ((i + 0.5) / width, (j + 0.5) / height).
  Float4 SampleBilinearClamp(float u, float v) const {
    float fx = u * static_cast<float>(width) - 0.5f;
    float fy = v * static_cast<float>(height) - 0.5f;
    float x0f = std::floor(fx), y0f = std::floor(fy);
    float ax = fx - x0f, ay = fy - y0f;
    int x0 = static_cast<int>(x0f), y0 = static_cast<int>(y0f);
    Float4 a = LoadClamp(x0, y0), b = LoadClamp(x0 + 1, y0);
    Float4 c = LoadClamp(x0, y0 + 1), d = LoadClamp(x0 + 1, y0 + 1);
    auto mix = [&](float p, float q, float r, float s) {
      float top = p + (q - p) * ax;
      float bottom = r + (s - r) * ax;
      return top + (bottom - top) * ay;
    };
    return {mix(a.x, b.x, c.x, d.x), mix(a.y, b.y, c.y, d.y), mix(a.z, b.z, c.z, d.z),
            mix(a.w, b.w, c.w, d.w)};
  }
};

struct ShaderBindings {
  const uint8_t* constants[kMaxConstantBuffers] = {};  // slot bN, null when unbound
  uint32_t constantSize[kMaxConstantBuffers] = {};     // bytes
  SampledTexture textures[kMaxShaderResources];        // slot tN
  const SamplerDesc* samplers[kMaxSamplers] = {};      // slot sN, null when unbound
  // Differs for every draw in the process (never 0), so that a twin may
  // keep per-thread results that hold within one draw, such as rows of a
  // texture it derived something from.
  uint64_t drawId = 0;
  uint32_t targetWidth = 0;                            // render target in pixels
  uint32_t targetHeight = 0;
  Viewport viewport;
};

struct VertexOutput {
  Float4 position;  // clip space
  Float4 varyings[kMaxVaryings];
};

// One covered run of pixels of one render-target row.
struct PixelSpan {
  uint32_t y = 0;      // render-target row
  uint32_t x0 = 0;     // first render-target column
  uint32_t count = 0;  // pixels in the run
  Float4 varyings[kMaxVaryings];    // at the centre of pixel (x0, y)
  Float4 varyingsDx[kMaxVaryings];  // added per pixel to the right
  float* r = nullptr;  // outputs, count values each
  float* g = nullptr;
  float* b = nullptr;
  float* a = nullptr;
  // The render target's texel of column x0 (4 bytes per texel, channel
  // byte offsets below), or null when the twin must write the arrays.
  uint8_t* texels = nullptr;
  uint8_t texelR = 2, texelG = 1, texelB = 0, texelA = 3;
  bool* texelsWritten = nullptr;  // set with texels
};

using VertexTwin = void (*)(const ShaderBindings& bindings, uint32_t vertexId, VertexOutput* out);
using PixelTwin = void (*)(const ShaderBindings& bindings, const PixelSpan& span);

void RegisterVertexTwin(const std::string& entryPoint, VertexTwin twin);
void RegisterPixelTwin(const std::string& entryPoint, PixelTwin twin);

// The registered twin, or null.
VertexTwin FindVertexTwin(const std::string& entryPoint);
PixelTwin FindPixelTwin(const std::string& entryPoint);

}  // namespace gfx
