/*
 * Tests for the CPU device. Each test builds a Gpu (a device plus its context made by
 * CreateCpuDevice), creates textures, uploads or draws, then copies the result into a staging
 * texture and maps it to read bytes back. Shaders are HLSL compiled from kShader. Each is paired
 * with a native twin registered under its entry point's name, and that registration has to happen
 * before the device will create the shader. Several tests run the same work with pools of
 * different sizes to check that the thread count never changes the output bytes.
 */
#include "platform/gfx/cpu/cpu_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gfx/compiler.h"
#include "platform/gfx/front_end.h"
#include "platform/gfx/twin.h"

namespace gfx::cpu {
namespace {

struct Gpu {
  explicit Gpu(DeviceOptions options = {}) {
    EXPECT_EQ(CreateCpuDevice(options, &device, &context), S_OK);
  }
  // Fields not set here keep their TextureDesc defaults; init may be null, which leaves the
  // texture without initial contents.
  Ref<Texture2D> Texture(uint32_t w, uint32_t h, Format f, Usage usage, uint32_t bind,
                         uint32_t cpu, const SubresourceData* init = nullptr) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.usage = usage;
    d.bindFlags = bind;
    d.cpuAccessFlags = cpu;
    Ref<Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(d, init, &t), S_OK);
    return t;
  }
  // The staging texture has no bind flags and CPU read and write access; it is the only kind these
  // tests Map to read results.
  Ref<Texture2D> Staging(uint32_t w, uint32_t h, Format f) {
    return Texture(w, h, f, USAGE_STAGING, 0, CPU_ACCESS_READ | CPU_ACCESS_WRITE);
  }
  Ref<Device> device;
  Ref<DeviceContext> context;
};

TEST(CpuTexture, MapReportsPitchAndTheNv12ChromaPlane) {
  Gpu gpu;
  constexpr uint32_t w = 6, h = 4;
  // Tight NV12: 4 luma rows of 6 bytes, then 2 chroma rows of 6 bytes.
  std::vector<uint8_t> tight(w * h * 3 / 2);
  // Each byte holds its own index (mod 256), so any misplaced row or plane shows up in the memcmp
  // checks.
  for (size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<uint8_t>(i);
  // The row pitch of w applies to the chroma rows as well, since NV12 chroma rows are w bytes
  // wide.
  SubresourceData init{tight.data(), w};
  auto src = gpu.Texture(w, h, FORMAT_NV12, USAGE_DEFAULT, BIND_RENDER_TARGET, 0, &init);
  auto staging = gpu.Staging(w, h, FORMAT_NV12);
  gpu.context->CopyResource(staging.get(), src.get());
  MappedSubresource m;
  ASSERT_EQ(gpu.context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
  // The mapped pitch is rounded up to kRowPitchAlign and may exceed w, so every row below is
  // addressed through m.rowPitch.
  EXPECT_EQ(m.rowPitch % kRowPitchAlign, 0u);
  EXPECT_GE(m.rowPitch, w);
  const auto* p = static_cast<const uint8_t*>(m.data);
  for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(std::memcmp(p + y * m.rowPitch, &tight[y * w], w), 0);
  // The chroma plane starts right after the h luma rows at the mapped pitch: here m.rowPitch * 4.
  const uint8_t* chroma = p + m.rowPitch * h;
  for (uint32_t y = 0; y < h / 2; ++y)
    EXPECT_EQ(std::memcmp(chroma + y * m.rowPitch, &tight[w * h + y * w], w), 0);
  // A second Map before Unmap is refused.
  MappedSubresource again;
  EXPECT_EQ(gpu.context->Map(staging.get(), 0, MAP_READ, 0, &again), DXGI_ERROR_INVALID_CALL);
  gpu.context->Unmap(staging.get(), 0);
}

// ---- shaders and Draw ----

constexpr const char kShader[] = R"(
cbuffer CB : register(b0) { float4 gCrop; float4 gTint; };
Texture2D gColor : register(t0);
SamplerState gS : register(s0);
struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; float2 p : TEXCOORD1; };
VSOut TestVS(uint id : SV_VertexID) {
  VSOut o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.pos = float4(p.x * 2 - 1, 1 - p.y * 2, 0, 1);
  o.p = p;
  o.uv = gCrop.xy + p * (gCrop.zw - gCrop.xy);
  return o;
}
float4 TestPS(VSOut i) : SV_TARGET { return float4(gColor.Sample(gS, i.uv).rgb * gTint.x, 1); }
float4 NoTwinPS(VSOut i) : SV_TARGET { return float4(i.p, 0, 1); }
)";

// Reads constant buffer 0 as floats laid out like cbuffer CB: gCrop at floats 0..3, gTint at 4..7.
const float* Constants(const ShaderBindings& b) { return reinterpret_cast<const float*>(b.constants[0]); }

// Native twin of TestVS. Ids 0, 1, 2 give p = (0,0), (2,0), (0,2), so the positions are (-1,1),
// (3,1), (-1,-3): one triangle that covers the whole viewport. varyings[0] and [1] follow
// TEXCOORD0 and TEXCOORD1 in the HLSL.
void TestVSTwin(const ShaderBindings& b, uint32_t id, VertexOutput* out) {
  const float* crop = Constants(b);
  float px = static_cast<float>((id << 1) & 2), py = static_cast<float>(id & 2);
  out->position = {px * 2 - 1, 1 - py * 2, 0, 1};
  out->varyings[0] = {crop[0] + px * (crop[2] - crop[0]), crop[1] + py * (crop[3] - crop[1]), 0, 0};
  out->varyings[1] = {px, py, 0, 0};
}

// The span holds s.count pixels. Pixel i's uv is the first pixel's varyings plus i times the
// per-pixel x step. Results go into separate r, g, b, a arrays, with the tint taken from gTint.x.
void TestPSTwin(const ShaderBindings& b, const PixelSpan& s) {
  float tint = Constants(b)[4];
  for (uint32_t i = 0; i < s.count; ++i) {
    Float4 c = b.textures[0].SampleBilinearClamp(s.varyings[0].x + i * s.varyingsDx[0].x,
                                                 s.varyings[0].y + i * s.varyingsDx[0].y);
    s.r[i] = c.x * tint;
    s.g[i] = c.y * tint;
    s.b[i] = c.z * tint;
    s.a[i] = 1;
  }
}

// sizeof - 1 leaves out the literal's terminating NUL. On failure the compiler errors are logged
// with the failed expectation and the returned code may be empty.
std::vector<uint8_t> CompileOrDie(const char* entry, const char* profile) {
  std::vector<uint8_t> code;
  std::string errors;
  EXPECT_EQ(CompileHlsl(kShader, sizeof kShader - 1, entry, profile, &code, &errors), S_OK) << errors;
  return code;
}

// Uploads and copies of a frame are split across the pool in blocks and row
// runs: every byte arrives once, whatever the thread count, for sizes that
// are no multiple of a block (odd widths, NV12 with its chroma rows).
TEST(CpuTexture, LargeUploadsAndCopiesKeepEveryByteOnAnyThreadCount) {
  struct Case {
    Format f;
    uint32_t w, h;
  } cases[] = {{FORMAT_B8G8R8A8_UNORM, 1283, 201}, {FORMAT_NV12, 1282, 722}, {FORMAT_B8G8R8A8_UNORM, 17, 3}};
  for (uint32_t threads : {1u, 2u, 3u}) {
    Gpu gpu(DeviceOptions{threads, true});
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << c.w << "x" << c.h);
      // Five bytes of padding per row make the source pitch differ from the row size, so the
      // upload must step by pitch. For 1283-wide BGRA: rowBytes 5132, pitch 5137.
      uint32_t rowBytes = c.w * BytesPerTexel(c.f), pitch = rowBytes + 5;
      // NV12 carries h / 2 chroma rows after its h luma rows: for h = 722 that is 1083 rows.
      uint32_t rows = c.f == FORMAT_NV12 ? c.h * 3 / 2 : c.h;
      std::vector<uint8_t> padded(static_cast<size_t>(pitch) * rows);
      // The i / 251 term shifts the pattern as it goes, so a run of bytes landing at the wrong
      // offset does not match by accident.
      for (size_t i = 0; i < padded.size(); ++i) padded[i] = static_cast<uint8_t>(i * 7 + i / 251);
      auto texture = gpu.Texture(c.w, c.h, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
      gpu.context->UpdateSubresource(texture.get(), 0, padded.data(), pitch);
      auto staging = gpu.Staging(c.w, c.h, c.f);
      gpu.context->CopyResource(staging.get(), texture.get());
      MappedSubresource m;
      ASSERT_EQ(gpu.context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
      const auto* p = static_cast<const uint8_t*>(m.data);
      // Only rowBytes per row are compared; the source padding and any extra mapped pitch are
      // never read.
      for (uint32_t y = 0; y < rows; ++y)
        ASSERT_EQ(std::memcmp(p + static_cast<size_t>(y) * m.rowPitch, &padded[static_cast<size_t>(y) * pitch], rowBytes), 0)
            << "row " << y;
      gpu.context->Unmap(staging.get(), 0);
    }
  }
}

TEST(CpuShader, CodeWithoutARegisteredTwinIsRefused) {
  Gpu gpu;
  auto code = CompileOrDie("NoTwinPS", "ps_5_0");
  Ref<PixelShader> ps;
  // NoTwinPS compiles, but no twin is registered for it, so creation fails and leaves ps null.
  EXPECT_EQ(gpu.device->CreatePixelShader(code.data(), code.size(), &ps), E_INVALIDARG);
  EXPECT_FALSE(ps);
  // Registering TestVS makes sure the next refusal comes from the vertex stage of the code, not
  // from a missing twin.
  RegisterVertexTwin("TestVS", TestVSTwin);
  auto vsCode = CompileOrDie("TestVS", "vs_5_0");
  // Vertex code is not accepted as a pixel shader.
  EXPECT_EQ(gpu.device->CreatePixelShader(vsCode.data(), vsCode.size(), &ps), E_INVALIDARG);
}

// Runs the test shader over a w x h target from a source texture.
std::vector<uint8_t> DrawTest(Gpu& gpu, const std::vector<uint8_t>& srcPixels, uint32_t sw,
                              uint32_t sh, uint32_t w, uint32_t h, const float constants[8]) {
  // The twins are registered before the shaders are created from their code, because creation
  // looks them up.
  RegisterVertexTwin("TestVS", TestVSTwin);
  RegisterPixelTwin("TestPS", TestPSTwin);
  auto vsCode = CompileOrDie("TestVS", "vs_5_0");
  auto psCode = CompileOrDie("TestPS", "ps_5_0");
  Ref<VertexShader> vs;
  Ref<PixelShader> ps;
  EXPECT_EQ(gpu.device->CreateVertexShader(vsCode.data(), vsCode.size(), &vs), S_OK);
  EXPECT_EQ(gpu.device->CreatePixelShader(psCode.data(), psCode.size(), &ps), S_OK);
  // The source rows are tight BGRA, 4 bytes per texel.
  SubresourceData init{srcPixels.data(), sw * 4};
  auto src = gpu.Texture(sw, sh, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0, &init);
  auto dst = gpu.Texture(w, h, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_RENDER_TARGET, 0);
  Ref<ShaderResourceView> srv;
  Ref<RenderTargetView> rtv;
  Ref<SamplerState> sampler;
  Ref<Buffer> cb;
  EXPECT_EQ(gpu.device->CreateShaderResourceView(src.get(), &srv), S_OK);
  EXPECT_EQ(gpu.device->CreateRenderTargetView(dst.get(), &rtv), S_OK);
  EXPECT_EQ(gpu.device->CreateSamplerState(SamplerDesc{}, &sampler), S_OK);
  // 32 bytes holds the eight floats of CB. The buffer is dynamic with CPU write access so that it
  // can be filled with MAP_WRITE_DISCARD.
  EXPECT_EQ(gpu.device->CreateBuffer({32, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE}, nullptr, &cb), S_OK);
  MappedSubresource m;
  EXPECT_EQ(gpu.context->Map(cb.get(), 0, MAP_WRITE_DISCARD, 0, &m), S_OK);
  std::memcpy(m.data, constants, 32);
  gpu.context->Unmap(cb.get(), 0);

  DeviceContext& c = *gpu.context;
  Buffer* cbs[] = {cb.get()};
  ShaderResourceView* views[] = {srv.get()};
  SamplerState* samplers[] = {sampler.get()};
  RenderTargetView* targets[] = {rtv.get()};
  Viewport vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
  c.IASetPrimitiveTopology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  c.VSSetShader(vs.get());
  c.VSSetConstantBuffers(0, 1, cbs);
  c.PSSetShader(ps.get());
  c.PSSetConstantBuffers(0, 1, cbs);
  c.PSSetSamplers(0, 1, samplers);
  c.PSSetShaderResources(0, 1, views);
  c.OMSetRenderTargets(1, targets);
  c.RSSetViewports(1, &vp);
  // The three vertices form the single full-viewport triangle from TestVSTwin.
  c.Draw(3, 0);

  // dst has no CPU access, so it is copied to staging before it can be mapped.
  auto staging = gpu.Staging(w, h, FORMAT_B8G8R8A8_UNORM);
  c.CopyResource(staging.get(), dst.get());
  EXPECT_EQ(c.Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
  // The output is packed tight (w * 4 per row) and drops the mapped pitch, so results from
  // different devices compare as plain vectors.
  std::vector<uint8_t> out(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(&out[y * w * 4], static_cast<uint8_t*>(m.data) + y * m.rowPitch, w * 4);
  c.Unmap(staging.get(), 0);
  return out;
}

// Each channel steps by a different factor and wraps mod 256; alpha is opaque.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(w * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    px[4 * i + 0] = static_cast<uint8_t>(i * 3);
    px[4 * i + 1] = static_cast<uint8_t>(i * 5 + 1);
    px[4 * i + 2] = static_cast<uint8_t>(i * 11 + 7);
    px[4 * i + 3] = 255;
  }
  return px;
}

TEST(CpuDraw, OneThreadAndManyThreadsDrawTheSame) {
  Gpu one(DeviceOptions{1, true});
  Gpu many(DeviceOptions{4, true});
  auto src = Pattern(64, 48);
  // Crop (0.1, 0.2)-(0.9, 0.7) of a 64x48 source drawn into 50x33 with tint 1, so most samples
  // fall between texels and exercise bilinear filtering.
  const float constants[8] = {0.1f, 0.2f, 0.9f, 0.7f, 1, 0, 0, 0};
  EXPECT_EQ(DrawTest(one, src, 64, 48, 50, 33, constants), DrawTest(many, src, 64, 48, 50, 33, constants));
}

// ---- video processor ----

TEST(CpuVideo, ColorSpaceWordsHaveThePlatformLayout) {
  // The two colour spaces differ only in nominalRange. Each struct's first four bytes are copied
  // out and compared with a fixed word.
  VideoProcessorColorSpace full, studio;
  full.yCbCrMatrix = 1;
  full.nominalRange = 2;
  studio.yCbCrMatrix = 1;
  studio.nominalRange = 1;
  uint32_t a, b;
  std::memcpy(&a, &full, 4);
  std::memcpy(&b, &studio, 4);
  EXPECT_EQ(a, 0x24u);
  EXPECT_EQ(b, 0x14u);
}

}  // namespace
}  // namespace gfx::cpu
