// The same frames through the CPU and the Vulkan backend: draws with a crop
// window and odd sizes agree within 2/255 per channel, the video
// processor's conversions within 2 codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gfx/compiler.h"
#include "platform/gfx/test_backends.h"
#include "platform/gfx/twin.h"
#include "platform/gfx/vulkan/vulkan_device.h"

namespace gfx {
namespace {

// The one bound ExpectClose puts on the largest absolute difference of any byte in every
// comparison of this file, alpha and chroma bytes included.
constexpr int kMaxChannelDifference = 2;

// One backend's device and immediate context, with helpers that work through that device, so the
// same calls run on the CPU and the Vulkan side.
struct Backend1 {
  Ref<Device> device;
  Ref<DeviceContext> context;

  // Creates a w by h texture with the given format and bind flags. A failed creation is only
  // recorded as a non-fatal failure, and the test goes on.
  Ref<Texture2D> Texture(uint32_t w, uint32_t h, Format f, uint32_t bind, const std::vector<uint8_t>* data = nullptr) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.bindFlags = bind;
    // The initial data goes with a row pitch of 0, and only when data was given; otherwise the
    // texture is created with no initial contents.
    SubresourceData init{data ? data->data() : nullptr, 0};
    Ref<Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(d, data ? &init : nullptr, &t), S_OK);
    return t;
  }
  // Copies the texture into a CPU-readable staging texture of the same size and format, maps it
  // and gathers its rows tightly. A 64 by 48 NV12 texture gives 72 rows of 64 bytes: 48 luma rows,
  // then 24 chroma rows.
  std::vector<uint8_t> Read(Texture2D* t) {
    TextureDesc d = t->Desc();
    d.usage = USAGE_STAGING;
    d.bindFlags = 0;
    d.cpuAccessFlags = CPU_ACCESS_READ;
    Ref<Texture2D> staging;
    EXPECT_EQ(device->CreateTexture2D(d, nullptr, &staging), S_OK);
    context->CopyResource(staging.get(), t);
    MappedSubresource m;
    EXPECT_EQ(context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
    uint32_t rowBytes = d.width * BytesPerTexel(d.format);
    uint32_t rows = d.format == FORMAT_NV12 ? d.height * 3 / 2 : d.height;
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * rows);
    // Copied row by row because the mapped pitch may exceed the bytes a row needs; the padding is
    // dropped.
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(&out[static_cast<size_t>(y) * rowBytes], static_cast<uint8_t*>(m.data) + static_cast<size_t>(y) * m.rowPitch, rowBytes);
    context->Unmap(staging.get(), 0);
    return out;
  }
};

// Holds one CPU and one Vulkan backend per test; a machine whose Vulkan creation reports not found
// or unsupported skips the test instead of failing it.
class CrossBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The validation message count before the test, so TearDown counts only the messages raised
    // during it.
    messages_ = vulkan::ValidationMessageCount();
    ASSERT_EQ(CreateTestDevice(Backend::kCpu, {}, &cpu.device, &cpu.context, nullptr), S_OK);
    std::string error;
    HRESULT hr = CreateTestDevice(Backend::kVulkan, {}, &vk.device, &vk.context, &error);
    if (hr == DXGI_ERROR_NOT_FOUND || hr == DXGI_ERROR_UNSUPPORTED)
      GTEST_SKIP() << "no Vulkan device on this machine: " << error;
    ASSERT_EQ(hr, S_OK) << error;
  }
  void TearDown() override {
    // The Vulkan references are dropped before the count is checked, so messages raised while they
    // are released are counted too.
    vk = {};
    EXPECT_EQ(vulkan::ValidationMessageCount(), messages_) << "see the validation messages on standard error";
  }
  Backend1 cpu, vk;

 private:
  uint64_t messages_ = 0;
};

// Finds the largest absolute byte difference and its first position; a later equal difference does
// not move it. It reports that position as row and byte column: with rowBytes 256, byte 300 is row
// 1, column byte 44.
void ExpectClose(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t rowBytes, const char* what) {
  // A size mismatch ends only this helper, so the caller's later comparisons still run.
  ASSERT_EQ(a.size(), b.size()) << what;
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = std::abs(int(a[i]) - int(b[i]));
    if (d > worst) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, kMaxChannelDifference) << what << ": byte " << at << " (row " << at / rowBytes << ", column byte "
                                          << at % rowBytes << ") " << int(a[at]) << " vs " << int(b[at]);
}

// A natural-looking BGRA picture: a skin-toned face-like disc with soft
// shading on a gradient background, hair-dark band and a few hard edges.
std::vector<uint8_t> NaturalImage(uint32_t w, uint32_t h) {
  // Four layers, each later one overwriting the earlier: a gradient background, a shaded disc of
  // radius 0.3 around (0.5, 0.55) in frame units, a dark band over the top 18 percent, and
  // hard-edged stripes.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
      float r = 60 + 120 * v, g = 90 + 60 * u, b = 140 - 50 * v;
      float dx = u - 0.5f, dy = v - 0.55f, d = std::sqrt(dx * dx + dy * dy);
      if (d < 0.3f) {
        // Shade falls from 1 at the disc centre to 0.7 at its rim, so red goes from 234 at the
        // centre to about 170 at the rim.
        float shade = 1.0f - d;
        r = 214 * shade + 20;
        g = 160 * shade + 12;
        b = 138 * shade + 10;
      }
      if (v < 0.18f) r = g = b = 35 + 20 * u;
      // Stripes fall where x / 7 + y / 5 is a multiple of 11, the pixel at (0, 0) among them,
      // giving sharp 250 edges for resampling and chroma subsampling.
      if ((x / 7 + y / 5) % 11 == 0) r = g = b = 250;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(b, 0.0f, 255.0f));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0.0f, 255.0f));
      p[2] = static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
      p[3] = 255;
    }
  return px;
}

// The benchmark's synthetic pattern: a skin-toned gradient under diagonal noise.
std::vector<uint8_t> SyntheticPattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Noise from -8 to 7 that repeats along diagonals: at x 1, y 1, (5 + 11) % 16 is 0, giving
      // -8.
      int n = static_cast<int>((5 * x + 11 * y) % 16) - 8;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Blue climbs from 120 to 160 down the frame, green from 150 to 180 across it and red from
      // 190 to 210 down it, each plus the same noise.
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 40.0f / h + 120) + n, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 30.0f / w + 150) + n, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 20.0f / h + 190) + n, 0, 255));
      p[3] = 255;
    }
  return px;
}

// Runs one video processor Blt on the given backend from the input to a new texture of the same
// size in outFormat, and returns that texture. It uses the same colour settings as
// VideoTest::Convert.
Ref<Texture2D> Blt(Backend1& b, Texture2D* in, Format outFormat) {
  Ref<VideoDevice> video;
  Ref<VideoContext> vc;
  EXPECT_EQ(b.device->QueryVideoDevice(&video), S_OK);
  EXPECT_EQ(b.context->QueryVideoContext(&vc), S_OK);
  VideoProcessorContentDesc cd;
  cd.inputWidth = cd.outputWidth = in->Desc().width;
  cd.inputHeight = cd.outputHeight = in->Desc().height;
  Ref<VideoProcessorEnumerator> e;
  Ref<VideoProcessor> p;
  EXPECT_EQ(video->CreateVideoProcessorEnumerator(cd, &e), S_OK);
  EXPECT_EQ(video->CreateVideoProcessor(e.get(), 0, &p), S_OK);
  auto out = b.Texture(cd.outputWidth, cd.outputHeight, outFormat, BIND_RENDER_TARGET);
  Ref<VideoProcessorInputView> iv;
  Ref<VideoProcessorOutputView> ov;
  EXPECT_EQ(video->CreateVideoProcessorInputView(in, e.get(), {}, &iv), S_OK);
  EXPECT_EQ(video->CreateVideoProcessorOutputView(out.get(), e.get(), {}, &ov), S_OK);
  VideoProcessorColorSpace rgb, yuv;
  rgb.yCbCrMatrix = yuv.yCbCrMatrix = 1;
  rgb.nominalRange = 2;
  yuv.nominalRange = 1;
  // The direction follows the output format alone. An NV12 output makes the stream RGB and the
  // output YUV; every other output swaps the two.
  bool toYuv = outFormat == FORMAT_NV12;
  vc->VideoProcessorSetOutputColorSpace(p.get(), toYuv ? yuv : rgb);
  vc->VideoProcessorSetStreamColorSpace(p.get(), 0, toYuv ? rgb : yuv);
  VideoProcessorStream stream;
  stream.enable = true;
  stream.inputSurface = iv.get();
  EXPECT_EQ(vc->VideoProcessorBlt(p.get(), ov.get(), 0, 1, &stream), S_OK);
  return out;
}

TEST_F(CrossBackend, VideoConversionsAgreeOnNaturalAndSyntheticFrames) {
  struct Case {
    const char* what;
    uint32_t w, h;
    std::vector<uint8_t> (*make)(uint32_t, uint32_t);
  } cases[] = {{"natural 64x48", 64, 48, NaturalImage},
               {"natural 38x22", 38, 22, NaturalImage},
               {"synthetic 96x54", 96, 54, SyntheticPattern},
               {"synthetic 10x6", 10, 6, SyntheticPattern}};
  // Each case runs four conversions on both backends and compares the results within the bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bgra = c.make(c.w, c.h);
    // BGRA -> NV12 on each backend, then each backend's NV12 back to BGRA and
    // the CPU's NV12 (as YUY2 too) through both, so that each step is
    // compared on the same input.
    auto cpuNv12 = cpu.Read(Blt(cpu, cpu.Texture(c.w, c.h, FORMAT_B8G8R8A8_UNORM, BIND_SHADER_RESOURCE, &bgra).get(),
                                FORMAT_NV12).get());
    auto vkNv12 = vk.Read(Blt(vk, vk.Texture(c.w, c.h, FORMAT_B8G8R8A8_UNORM, BIND_SHADER_RESOURCE, &bgra).get(),
                              FORMAT_NV12).get());
    ExpectClose(cpuNv12, vkNv12, c.w, "BGRA to NV12");
    // Both backends decode the CPU's NV12 rather than each their own, so a difference in encoding
    // cannot add to a difference in decoding.
    ExpectClose(cpu.Read(Blt(cpu, cpu.Texture(c.w, c.h, FORMAT_NV12, 0, &cpuNv12).get(), FORMAT_B8G8R8A8_UNORM).get()),
                vk.Read(Blt(vk, vk.Texture(c.w, c.h, FORMAT_NV12, 0, &cpuNv12).get(), FORMAT_B8G8R8A8_UNORM).get()),
                c.w * 4, "NV12 to BGRA");
    // YUY2 built from the CPU's NV12: each pixel pair becomes luma, Cb, luma, Cr, with the chroma
    // taken from chroma row y / 2 so that two luma rows share it. At 10 by 6, row 3, x 4, the pair
    // starts at byte 60 + 10 + 4 = 74. This needs an even width and height, which every case has.
    std::vector<uint8_t> yuy2;
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; x += 2) {
        const uint8_t* chroma = &cpuNv12[c.w * c.h + (y / 2) * c.w + x];
        yuy2.insert(yuy2.end(), {cpuNv12[y * c.w + x], chroma[0], cpuNv12[y * c.w + x + 1], chroma[1]});
      }
    ExpectClose(cpu.Read(Blt(cpu, cpu.Texture(c.w, c.h, FORMAT_YUY2, 0, &yuy2).get(), FORMAT_R8G8B8A8_UNORM).get()),
                vk.Read(Blt(vk, vk.Texture(c.w, c.h, FORMAT_YUY2, 0, &yuy2).get(), FORMAT_R8G8B8A8_UNORM).get()),
                c.w * 4, "YUY2 to RGBA");
    // The same BGRA bytes are uploaded as BGRX; both results are RGBA.
    ExpectClose(cpu.Read(Blt(cpu, cpu.Texture(c.w, c.h, FORMAT_B8G8R8X8_UNORM, 0, &bgra).get(), FORMAT_R8G8B8A8_UNORM).get()),
                vk.Read(Blt(vk, vk.Texture(c.w, c.h, FORMAT_B8G8R8X8_UNORM, 0, &bgra).get(), FORMAT_R8G8B8A8_UNORM).get()),
                c.w * 4, "BGRX to RGBA");
  }
}

// A shader that resamples a crop window and mixes channels, drawn with its
// twin on the CPU and from its SPIR-V on Vulkan.
constexpr const char kShader[] = R"(
cbuffer CB : register(b0) { float4 gCrop; float4 gMix; };
Texture2D gColor : register(t0);
Texture2D gSecond : register(t1);
SamplerState gS : register(s0);
struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; float2 p : TEXCOORD1; };
VSOut CrossVS(uint id : SV_VertexID) {
  VSOut o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.pos = float4(p.x * 2 - 1, 1 - p.y * 2, 0, 1);
  o.p = p;
  o.uv = gCrop.xy + p * (gCrop.zw - gCrop.xy);
  return o;
}
float4 CrossPS(VSOut i) : SV_TARGET {
  float3 a = gColor.Sample(gS, i.uv).rgb;
  float3 b = gSecond.Sample(gS, i.p).rgb;
  return float4(saturate(a * gMix.x + b.bgr * gMix.y), 1);
}
)";

// CPU counterpart of CrossVS. Vertex ids 0, 1 and 2 give p of (0, 0), (2, 0) and (0, 2): one
// triangle reaching past both far edges so it covers the viewport. Id 1 gives position (3, 1, 0,
// 1). Varying 0 is p mapped into the crop window; varying 1 is p itself.
void CrossVSTwin(const ShaderBindings& b, uint32_t id, VertexOutput* out) {
  const float* crop = reinterpret_cast<const float*>(b.constants[0]);
  float px = static_cast<float>((id << 1) & 2), py = static_cast<float>(id & 2);
  out->position = {px * 2 - 1, 1 - py * 2, 0, 1};
  out->varyings[0] = {crop[0] + px * (crop[2] - crop[0]), crop[1] + py * (crop[3] - crop[1]), 0, 0};
  out->varyings[1] = {px, py, 0, 0};
}

// CPU counterpart of CrossPS for a span of s.count pixels in one row. Each varying starts at
// s.varyings and steps by s.varyingsDx per pixel. The mix weights are floats 4 and 5 of the
// buffer.
void CrossPSTwin(const ShaderBindings& b, const PixelSpan& s) {
  const float* mix = reinterpret_cast<const float*>(b.constants[0]) + 4;
  for (uint32_t i = 0; i < s.count; ++i) {
    Float4 a = b.textures[0].SampleBilinearClamp(s.varyings[0].x + i * s.varyingsDx[0].x, s.varyings[0].y + i * s.varyingsDx[0].y);
    // An unbound texture reads as zeros.
    Float4 c = b.textures[1].data ? b.textures[1].SampleBilinearClamp(s.varyings[1].x + i * s.varyingsDx[1].x,
                                                                      s.varyings[1].y + i * s.varyingsDx[1].y)
                                  : Float4{};
    // The second sample's channels go in reversed order, as b.bgr in the shader: red takes its
    // blue, and blue takes its red.
    s.r[i] = a.x * mix[0] + c.z * mix[1];
    s.g[i] = a.y * mix[0] + c.y * mix[1];
    s.b[i] = a.z * mix[0] + c.x * mix[1];
    s.a[i] = 1;
  }
}

// Compiles both entry points, sets up a BGRA source, a half-size layer and a w by h target, draws
// two passes and reads the target back. At 41 by 19 the layer is 20 by 9 because of integer
// halving.
std::vector<uint8_t> DrawCross(Backend1& b, const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t w,
                               uint32_t h, const float constants[8]) {
  std::vector<uint8_t> vsCode, psCode;
  std::string errors;
  EXPECT_EQ(CompileHlsl(kShader, sizeof kShader - 1, "CrossVS", "vs_5_0", &vsCode, &errors), S_OK) << errors;
  EXPECT_EQ(CompileHlsl(kShader, sizeof kShader - 1, "CrossPS", "ps_5_0", &psCode, &errors), S_OK) << errors;
  Ref<VertexShader> vs;
  Ref<PixelShader> ps;
  EXPECT_EQ(b.device->CreateVertexShader(vsCode.data(), vsCode.size(), &vs), S_OK);
  EXPECT_EQ(b.device->CreatePixelShader(psCode.data(), psCode.size(), &ps), S_OK);
  auto source = b.Texture(sw, sh, FORMAT_B8G8R8A8_UNORM, BIND_SHADER_RESOURCE, &src);
  // The second input is a half-size layer drawn by the first pass.
  auto layer = b.Texture(w / 2, h / 2, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE | BIND_RENDER_TARGET);
  auto target = b.Texture(w, h, FORMAT_B8G8R8A8_UNORM, BIND_RENDER_TARGET);
  Ref<ShaderResourceView> srcView, layerView;
  Ref<RenderTargetView> layerTarget, outTarget;
  Ref<SamplerState> sampler;
  Ref<Buffer> cb;
  EXPECT_EQ(b.device->CreateShaderResourceView(source.get(), &srcView), S_OK);
  EXPECT_EQ(b.device->CreateShaderResourceView(layer.get(), &layerView), S_OK);
  EXPECT_EQ(b.device->CreateRenderTargetView(layer.get(), &layerTarget), S_OK);
  EXPECT_EQ(b.device->CreateRenderTargetView(target.get(), &outTarget), S_OK);
  EXPECT_EQ(b.device->CreateSamplerState(SamplerDesc{}, &sampler), S_OK);
  // The 32 bytes hold gCrop and gMix, two float4 values.
  EXPECT_EQ(b.device->CreateBuffer({32, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE}, nullptr, &cb), S_OK);
  MappedSubresource m;
  EXPECT_EQ(b.context->Map(cb.get(), 0, MAP_WRITE_DISCARD, 0, &m), S_OK);
  std::memcpy(m.data, constants, 32);
  b.context->Unmap(cb.get(), 0);

  // State that both passes share is set once; between passes only the render target, the shader
  // resources and the viewport change.
  DeviceContext& c = *b.context;
  Buffer* cbs[] = {cb.get()};
  SamplerState* samplers[] = {sampler.get()};
  c.IASetPrimitiveTopology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  c.VSSetShader(vs.get());
  c.VSSetConstantBuffers(0, 1, cbs);
  c.PSSetShader(ps.get());
  c.PSSetConstantBuffers(0, 1, cbs);
  c.PSSetSamplers(0, 1, samplers);
  // Pass 1: the source into the layer (the layer's own slot unbound).
  ShaderResourceView* first[] = {srcView.get(), nullptr};
  // The layer is this pass's render target, so its slot is null and CrossPSTwin reads zeros for
  // it.
  RenderTargetView* t1[] = {layerTarget.get()};
  Viewport half{0, 0, static_cast<float>(w / 2), static_cast<float>(h / 2), 0, 1};
  c.OMSetRenderTargets(1, t1);
  c.PSSetShaderResources(0, 2, first);
  c.RSSetViewports(1, &half);
  // Three vertices and no vertex buffer: the shader builds the triangle from SV_VertexID.
  c.Draw(3, 0);
  // Pass 2: source and layer into the full-size target.
  ShaderResourceView* second[] = {srcView.get(), layerView.get()};
  RenderTargetView* t2[] = {outTarget.get()};
  Viewport full{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
  c.OMSetRenderTargets(1, t2);
  // The layer is now read through slot 1 at p, so the half-size layer is stretched over the whole
  // target while the source is read through the crop window again.
  c.PSSetShaderResources(0, 2, second);
  c.RSSetViewports(1, &full);
  c.Draw(3, 0);
  return b.Read(target.get());
}

// The twins are registered under the HLSL entry names before any draw, so the CPU side has them
// when DrawCross makes its shaders.
TEST_F(CrossBackend, DrawsAgreeWithACropWindowAndOddSizes) {
  RegisterVertexTwin("CrossVS", CrossVSTwin);
  RegisterPixelTwin("CrossPS", CrossPSTwin);
  struct Case {
    const char* what;
    uint32_t sw, sh, w, h;
    float crop[4];
  } cases[] = {{"whole frame, equal size", 64, 36, 64, 36, {0, 0, 1, 1}},
               {"crop window", 80, 48, 80, 48, {0.125f, 0.075f, 0.875f, 0.825f}},
               {"odd sizes, crop", 37, 23, 41, 19, {0.1f, 0.2f, 0.9f, 0.7f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = NaturalImage(c.sw, c.sh);
    // The crop window, then gMix of 0.7 for the source and 0.3 for the channel-swapped layer, then
    // two unused floats filling the buffer to 32 bytes.
    const float constants[8] = {c.crop[0], c.crop[1], c.crop[2], c.crop[3], 0.7f, 0.3f, 0, 0};
    // Both backends draw the same source with the same constants; rows are c.w * 4 bytes of BGRA.
    ExpectClose(DrawCross(cpu, src, c.sw, c.sh, c.w, c.h, constants), DrawCross(vk, src, c.sw, c.sh, c.w, c.h, constants),
                c.w * 4, "two passes");
  }
}

}  // namespace
}  // namespace gfx
