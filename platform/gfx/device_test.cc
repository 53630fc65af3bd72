// The device interface, checked the same way on every backend.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gfx/compiler.h"
#include "platform/gfx/test_backends.h"
#include "platform/gfx/twin.h"

namespace gfx {
namespace {

// One past 16384; the case table expects a texture this wide to be refused.
constexpr uint32_t kTooLarge = 16385;

// Adds texture helpers on top of BackendTest's device and context; the tests run once per backend.
class DeviceTest : public BackendTest {
 protected:
  Ref<Texture2D> Texture(uint32_t w, uint32_t h, Format f, Usage usage, uint32_t bind, uint32_t cpu,
                         const SubresourceData* init = nullptr) {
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
  // A staging texture with CPU read and write access and no bind flags, the kind every read-back
  // copies into.
  Ref<Texture2D> Staging(uint32_t w, uint32_t h, Format f) {
    return Texture(w, h, f, USAGE_STAGING, 0, CPU_ACCESS_READ | CPU_ACCESS_WRITE);
  }
  // The texture's bytes as tight rows (NV12: luma rows, then chroma rows).
  std::vector<uint8_t> ReadBack(Texture2D* t) {
    // Copies into a fresh staging texture and gathers tight rows at the mapped pitch. NV12 takes
    // height * 3 / 2 rows of width bytes.
    const TextureDesc& d = t->Desc();
    auto staging = Staging(d.width, d.height, d.format);
    context->CopyResource(staging.get(), t);
    uint32_t rowBytes = d.width * BytesPerTexel(d.format);
    uint32_t rows = d.format == FORMAT_NV12 ? d.height * 3 / 2 : d.height;
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * rows);
    MappedSubresource m;
    EXPECT_EQ(context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
    // Without a mapped pointer the zero-filled buffer is returned, so the caller's comparison
    // fails instead of reading through null.
    if (!m.data) return out;
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(&out[static_cast<size_t>(y) * rowBytes], static_cast<uint8_t*>(m.data) + static_cast<size_t>(y) * m.rowPitch,
                  rowBytes);
    context->Unmap(staging.get(), 0);
    return out;
  }
};

// Deterministic bytes: i * 7 + seed, plus i >> 8 so each block of 256 is shifted by one instead of
// repeating the last. With seed 1, byte 0 is 1 and byte 256 is 2.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

// The reported backend must be the one under test, and the name must carry "CPU" or the "Vulkan: "
// prefix to match.
TEST_P(DeviceTest, NameSaysWhichDevice) {
  EXPECT_EQ(device->GetBackend(), GetParam());
  EXPECT_NE(device->Name().find(GetParam() == Backend::kCpu ? "CPU" : "Vulkan: "), std::string::npos)
      << device->Name();
}

// Each description must give exactly the expected result. The second check requires that a refusal
// leaves no texture and that success always gives one.
TEST_P(DeviceTest, TextureDescriptionsAreCheckedLikeThePlatform) {
  struct Case {
    const char* what;
    uint32_t w, h;
    Format f;
    Usage usage;
    uint32_t bind, cpu;
    HRESULT expected;
  } cases[] = {
      {"default bgra", 64, 32, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_SHADER_RESOURCE | BIND_RENDER_TARGET, 0, S_OK},
      {"staging nv12", 64, 32, FORMAT_NV12, USAGE_STAGING, 0, CPU_ACCESS_READ, S_OK},
      {"dynamic yuy2", 64, 32, FORMAT_YUY2, USAGE_DYNAMIC, BIND_SHADER_RESOURCE, CPU_ACCESS_WRITE, S_OK},
      {"zero width", 0, 32, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
      {"odd nv12 width", 63, 32, FORMAT_NV12, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
      {"odd nv12 height", 64, 31, FORMAT_NV12, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
      {"odd yuy2 width", 63, 31, FORMAT_YUY2, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
      {"unknown format", 64, 32, FORMAT_UNKNOWN, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
      {"staging bound", 64, 32, FORMAT_B8G8R8A8_UNORM, USAGE_STAGING, BIND_SHADER_RESOURCE, CPU_ACCESS_READ, E_INVALIDARG},
      {"default with cpu access", 64, 32, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, 0, CPU_ACCESS_READ, E_INVALIDARG},
      {"too large", kTooLarge, 32, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, 0, 0, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    TextureDesc d;
    d.width = c.w;
    d.height = c.h;
    d.format = c.f;
    d.usage = c.usage;
    d.bindFlags = c.bind;
    d.cpuAccessFlags = c.cpu;
    Ref<Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(d, nullptr, &t), c.expected) << c.what;
    EXPECT_EQ(t != nullptr, c.expected == S_OK) << c.what;
  }
}

// A 6 by 4 NV12 texture is copied to staging and mapped. Luma rows sit rowPitch apart, and the
// chroma plane starts right after the h luma rows, at rowPitch * h, with the same pitch; a pitch
// of 256 would put it at byte 1024.
TEST_P(DeviceTest, MapReportsPitchAndTheNv12ChromaPlane) {
  constexpr uint32_t w = 6, h = 4;
  // Tight NV12: 4 luma rows of 6 bytes, then 2 chroma rows of 6 bytes.
  auto tight = Bytes(w * h * 3 / 2, 1);
  // The initial data's row pitch is w, the tight NV12 row.
  SubresourceData init{tight.data(), w};
  auto src = Texture(w, h, FORMAT_NV12, USAGE_DEFAULT, BIND_RENDER_TARGET, 0, &init);
  auto staging = Staging(w, h, FORMAT_NV12);
  context->CopyResource(staging.get(), src.get());
  MappedSubresource m;
  ASSERT_EQ(context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
  EXPECT_GE(m.rowPitch, w);
  const auto* p = static_cast<const uint8_t*>(m.data);
  for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(std::memcmp(p + y * m.rowPitch, &tight[y * w], w), 0);
  const uint8_t* chroma = p + m.rowPitch * h;
  for (uint32_t y = 0; y < h / 2; ++y) EXPECT_EQ(std::memcmp(chroma + y * m.rowPitch, &tight[w * h + y * w], w), 0);
  // A second Map before Unmap is refused.
  MappedSubresource again;
  EXPECT_EQ(context->Map(staging.get(), 0, MAP_READ, 0, &again), DXGI_ERROR_INVALID_CALL);
  // This one Unmap matches the first, successful Map.
  context->Unmap(staging.get(), 0);
}

// Map is refused with E_INVALIDARG in four cases: a default texture, a write to read-only staging,
// subresource 1, and a read of a write-only dynamic texture. A write-discard Map of the dynamic
// texture succeeds.
TEST_P(DeviceTest, MapFollowsUsageAndCpuAccess) {
  auto def = Texture(8, 8, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
  auto readOnly = Texture(8, 8, FORMAT_B8G8R8A8_UNORM, USAGE_STAGING, 0, CPU_ACCESS_READ);
  auto dyn = Texture(8, 8, FORMAT_B8G8R8A8_UNORM, USAGE_DYNAMIC, BIND_SHADER_RESOURCE, CPU_ACCESS_WRITE);
  MappedSubresource m;
  EXPECT_EQ(context->Map(def.get(), 0, MAP_READ, 0, &m), E_INVALIDARG);
  EXPECT_EQ(context->Map(readOnly.get(), 0, MAP_WRITE, 0, &m), E_INVALIDARG);
  EXPECT_EQ(context->Map(readOnly.get(), 1, MAP_READ, 0, &m), E_INVALIDARG);
  EXPECT_EQ(context->Map(dyn.get(), 0, MAP_READ, 0, &m), E_INVALIDARG);
  ASSERT_EQ(context->Map(dyn.get(), 0, MAP_WRITE_DISCARD, 0, &m), S_OK);
  context->Unmap(dyn.get(), 0);
}

// Every format through every way in and out: initial data, UpdateSubresource,
// a dynamic texture's Map, copies between default and staging textures.
TEST_P(DeviceTest, PixelsSurviveEveryUploadAndCopyPath) {
  struct Case {
    Format f;
    uint32_t w, h;
  } cases[] = {{FORMAT_B8G8R8A8_UNORM, 5, 3}, {FORMAT_R8G8B8A8_UNORM, 7, 2}, {FORMAT_B8G8R8X8_UNORM, 3, 3},
               {FORMAT_NV12, 6, 4}, {FORMAT_YUY2, 10, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    // Source rows are padded by 12 bytes, so a backend that ignored the given pitch would let
    // padding through. YUY2 at 10 by 3 gives 20-byte rows, a pitch of 32, 96 padded bytes and 60
    // tight ones.
    uint32_t rowBytes = c.w * BytesPerTexel(c.f), pitch = rowBytes + 12;
    uint32_t rows = c.f == FORMAT_NV12 ? c.h * 3 / 2 : c.h;
    // The format's value seeds the bytes, so each format gets different data.
    auto padded = Bytes(static_cast<size_t>(pitch) * rows, c.f);
    std::vector<uint8_t> tight;
    for (uint32_t y = 0; y < rows; ++y) tight.insert(tight.end(), &padded[y * pitch], &padded[y * pitch] + rowBytes);

    SubresourceData init{padded.data(), pitch};
    auto initial = Texture(c.w, c.h, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0, &init);
    EXPECT_EQ(ReadBack(initial.get()), tight) << "initial data";

    auto updated = Texture(c.w, c.h, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
    // The texture reads as zeros before the update, so the later check sees the update and not
    // leftovers.
    EXPECT_EQ(ReadBack(updated.get()), std::vector<uint8_t>(tight.size(), 0)) << "a new texture is zero";
    context->UpdateSubresource(updated.get(), 0, padded.data(), pitch);
    auto copy = Texture(c.w, c.h, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
    // The update is checked through a default-to-default copy, so both paths must work for this
    // check to pass.
    context->CopyResource(copy.get(), updated.get());
    EXPECT_EQ(ReadBack(copy.get()), tight) << "UpdateSubresource, then a copy";

    auto dyn = Texture(c.w, c.h, c.f, USAGE_DYNAMIC, BIND_SHADER_RESOURCE, CPU_ACCESS_WRITE);
    MappedSubresource m;
    ASSERT_EQ(context->Map(dyn.get(), 0, MAP_WRITE_DISCARD, 0, &m), S_OK);
    // Rows are written at the pitch Map reports, which may differ from the tight row size.
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(static_cast<uint8_t*>(m.data) + y * m.rowPitch, &tight[y * rowBytes], rowBytes);
    context->Unmap(dyn.get(), 0);
    EXPECT_EQ(ReadBack(dyn.get()), tight) << "dynamic Map";

    // Staging to default and staging to staging.
    auto staging = Staging(c.w, c.h, c.f);
    context->CopyResource(staging.get(), initial.get());
    auto back = Texture(c.w, c.h, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
    // Staging back into a default texture, read back through another staging copy.
    context->CopyResource(back.get(), staging.get());
    EXPECT_EQ(ReadBack(back.get()), tight) << "staging to default";
    auto staging2 = Staging(c.w, c.h, c.f);
    context->CopyResource(staging2.get(), staging.get());
    EXPECT_EQ(ReadBack(staging2.get()), tight) << "staging to staging";

    // A copy between different sizes is ignored.
    auto other = Texture(c.w + 2, c.h + 2, c.f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0);
    // With different sizes the copy must leave the destination as created, all zeros.
    context->CopyResource(other.get(), initial.get());
    auto untouched = ReadBack(other.get());
    EXPECT_EQ(untouched, std::vector<uint8_t>(untouched.size(), 0)) << "copy between sizes";
  }
}

// A 64-byte constant buffer is accepted and a 60-byte one refused. The last check shows the
// refused call also clears cb, which still held the 64-byte buffer.
TEST_P(DeviceTest, ConstantBuffersNeedAMultipleOfSixteenBytes) {
  Ref<Buffer> cb;
  EXPECT_EQ(device->CreateBuffer({64, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE}, nullptr, &cb), S_OK);
  EXPECT_EQ(device->CreateBuffer({60, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE}, nullptr, &cb), E_INVALIDARG);
  EXPECT_FALSE(cb);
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
)";

// The first constant buffer bound to the shader, read as floats.
const float* Constants(const ShaderBindings& b) { return reinterpret_cast<const float*>(b.constants[0]); }

// CPU counterpart of TestVS. Ids 0, 1 and 2 give p of (0, 0), (2, 0) and (0, 2), a triangle
// covering the viewport. Varying 0 is p mapped into the crop window; varying 1 is p.
void TestVSTwin(const ShaderBindings& b, uint32_t id, VertexOutput* out) {
  const float* crop = Constants(b);
  float px = static_cast<float>((id << 1) & 2), py = static_cast<float>(id & 2);
  out->position = {px * 2 - 1, 1 - py * 2, 0, 1};
  out->varyings[0] = {crop[0] + px * (crop[2] - crop[0]), crop[1] + py * (crop[3] - crop[1]), 0, 0};
  out->varyings[1] = {px, py, 0, 0};
}

// CPU counterpart of TestPS. It samples bilinearly at varying 0, stepping by varyingsDx per pixel
// of the span, scales by gTint.x (float 4 of the buffer) and writes alpha 1.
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

// Compiles one entry point of kShader; a failure is only recorded, and the returned code may then
// be empty.
std::vector<uint8_t> CompileOrDie(const char* entry, const char* profile) {
  std::vector<uint8_t> code;
  std::string errors;
  EXPECT_EQ(CompileHlsl(kShader, sizeof kShader - 1, entry, profile, &code, &errors), S_OK) << errors;
  return code;
}

class DrawTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // BackendTest's SetUp may have skipped or failed the test; going on would use a device that is
    // not there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The twins are registered before the shaders are created from the compiled code.
    RegisterVertexTwin("TestVS", TestVSTwin);
    RegisterPixelTwin("TestPS", TestPSTwin);
    auto vsCode = CompileOrDie("TestVS", "vs_5_0");
    auto psCode = CompileOrDie("TestPS", "ps_5_0");
    ASSERT_EQ(device->CreateVertexShader(vsCode.data(), vsCode.size(), &vs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(psCode.data(), psCode.size(), &ps), S_OK);
    ASSERT_EQ(device->CreateSamplerState(SamplerDesc{}, &sampler), S_OK);
    // One 32-byte dynamic constant buffer serves every draw of a test; Draw rewrites it with
    // write-discard each time.
    ASSERT_EQ(device->CreateBuffer({32, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE}, nullptr, &cb), S_OK);
  }

  // Draws the test shader from a BGRA source into a new w x h target and
  // returns the target (not yet read back).
  Ref<Texture2D> Draw(const std::vector<uint8_t>& srcPixels, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                      const float constants[8]) {
    // Source rows are tight BGRA, sw * 4 bytes.
    SubresourceData init{srcPixels.data(), sw * 4};
    auto src = Texture(sw, sh, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0, &init);
    // The target is bound only as a render target; ReadBack reaches it by copy.
    auto dst = Texture(w, h, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_RENDER_TARGET, 0);
    Ref<ShaderResourceView> srv;
    Ref<RenderTargetView> rtv;
    EXPECT_EQ(device->CreateShaderResourceView(src.get(), &srv), S_OK);
    EXPECT_EQ(device->CreateRenderTargetView(dst.get(), &rtv), S_OK);
    MappedSubresource m;
    EXPECT_EQ(context->Map(cb.get(), 0, MAP_WRITE_DISCARD, 0, &m), S_OK);
    std::memcpy(m.data, constants, 32);
    context->Unmap(cb.get(), 0);

    DeviceContext& c = *context;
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
    c.Draw(3, 0);
    return dst;
  }

  Ref<VertexShader> vs;
  Ref<PixelShader> ps;
  Ref<SamplerState> sampler;
  Ref<Buffer> cb;
};

// Three channels with different steps, wrapping at 256, so neighbouring pixels and channels differ
// and an off-by-one texel shows; alpha is opaque.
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

// Compiled code as a damaged shader cache file may hold it: of an accepted
// size, still starting like SPIR-V, but not a valid module.
using Damage = void (*)(std::vector<uint8_t>* code);

// The instruction halfway through the module (its first word's index).
size_t MiddleInstruction(const std::vector<uint8_t>& code) {
  std::vector<uint32_t> words(code.size() / 4);
  std::memcpy(words.data(), code.data(), words.size() * 4);
  std::vector<size_t> starts;
  // A word count of 0 ends the walk, which would otherwise never advance.
  for (size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) starts.push_back(i);
  return starts.empty() ? 5 : starts[starts.size() / 2];
}

// Cuts the code to its first n bytes (never grows it).
void KeepBytes(std::vector<uint8_t>* code, size_t n) { code->erase(code->begin() + static_cast<std::ptrdiff_t>(n), code->end()); }

// bit / 8 picks the byte and bit % 8 the bit within it, so bit 17 is bit 1 of byte 2. On a
// little-endian host, as MiddleInstruction reads words, bits 16 and up are the word count and bits
// below 16 the opcode.
void FlipBit(std::vector<uint8_t>* code, size_t word, uint32_t bit) { (*code)[4 * word + bit / 8] ^= 1u << (bit % 8); }

// Each case damages both compiled shaders the same way, and both creations must fail with
// E_INVALIDARG and leave no shader. Cutting in half keeps size / 8 * 4 bytes, a multiple of four,
// so 1000 bytes become 500.
TEST_P(DrawTest, DamagedCompiledCodeIsRefusedWhenTheShaderIsMade) {
  struct Case {
    const char* what;
    Damage damage;
  } cases[] = {
      {"cut in half", [](std::vector<uint8_t>* c) { KeepBytes(c, c->size() / 8 * 4); }},
      {"cut in half, odd size", [](std::vector<uint8_t>* c) { KeepBytes(c, c->size() / 2 + 1); }},
      {"last word missing", [](std::vector<uint8_t>* c) { KeepBytes(c, c->size() - 4); }},
      {"instruction length bit flipped", [](std::vector<uint8_t>* c) { FlipBit(c, MiddleInstruction(*c), 17); }},
      {"opcode bit flipped", [](std::vector<uint8_t>* c) { FlipBit(c, MiddleInstruction(*c), 14); }},
  };
  // Compiled once; each case damages its own copies.
  const auto vsCode = CompileOrDie("TestVS", "vs_5_0");
  const auto psCode = CompileOrDie("TestPS", "ps_5_0");
  for (const Case& c : cases) {
    auto vsDamaged = vsCode, psDamaged = psCode;
    c.damage(&vsDamaged);
    c.damage(&psDamaged);
    Ref<VertexShader> badVs;
    Ref<PixelShader> badPs;
    EXPECT_EQ(device->CreateVertexShader(vsDamaged.data(), vsDamaged.size(), &badVs), E_INVALIDARG) << c.what;
    EXPECT_EQ(device->CreatePixelShader(psDamaged.data(), psDamaged.size(), &badPs), E_INVALIDARG) << c.what;
    EXPECT_FALSE(badVs) << c.what;
    EXPECT_FALSE(badPs) << c.what;
  }
}

// With the whole frame as crop window, tint 1 and equal sizes, each target pixel centre falls on a
// source texel centre. Bilinear filtering then returns the texel unchanged, so the copy must be
// exact even at 37 by 19.
TEST_P(DrawTest, FullScreenTriangleCopiesAnEqualSizedInputExactly) {
  constexpr uint32_t w = 37, h = 19;
  auto src = Pattern(w, h);
  const float constants[8] = {0, 0, 1, 1, 1, 0, 0, 0};
  EXPECT_EQ(ReadBack(Draw(src, w, h, w, h, constants).get()), src);
}

// At half size each target pixel centre lands where four source texel centres meet: target pixel
// (0, 0) maps to source position (1, 1). Bilinear filtering therefore averages the 2 by 2 block,
// and gTint.x of 0.5 halves the result, to within one code.
TEST_P(DrawTest, HalfSizeTargetAveragesTwoByTwoBlocksAndTheConstantsReachTheShader) {
  auto src = Pattern(8, 4);
  const float constants[8] = {0, 0, 1, 1, 0.5f, 0, 0, 0};
  auto out = ReadBack(Draw(src, 8, 4, 4, 2, constants).get());
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        // One channel of the 8-wide source, scaled to 0..1.
        auto at = [&](uint32_t xx, uint32_t yy) { return src[(yy * 8 + xx) * 4 + c] / 255.0f; };
        float mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) / 4;
        EXPECT_NEAR(out[(y * 4 + x) * 4 + c], mean * 0.5f * 255.0f, 1.0) << x << "," << y;
      }
}

// Write-discard: each draw sees the constants written before it, even when
// the device has not run the earlier draws yet.
TEST_P(DrawTest, EachDrawSeesTheConstantsMappedBeforeIt) {
  auto src = std::vector<uint8_t>(4 * 4 * 4, 200);
  const float full[8] = {0, 0, 1, 1, 1, 0, 0, 0};
  const float half[8] = {0, 0, 1, 1, 0.5f, 0, 0, 0};
  auto a = Draw(src, 4, 4, 4, 4, full);
  auto b = Draw(src, 4, 4, 4, 4, half);
  // The first draw gives 200 times 1; the second gives 200 times 0.5, which is 100.
  EXPECT_EQ(ReadBack(a.get())[0], 200);
  EXPECT_EQ(ReadBack(b.get())[0], 100);
}

// ---- video processor ----

class VideoTest : public DeviceTest {
 protected:
  // Queries the video interfaces once the base SetUp has a device.
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(device->QueryVideoDevice(&video), S_OK);
    ASSERT_EQ(context->QueryVideoContext(&videoContext), S_OK);
  }

  // One conversion as the converters set it up: BT.709, limited range on
  // the YUV side, full range on the RGB side.
  Ref<Texture2D> Convert(Texture2D* in, Format outFormat) {
    const TextureDesc& d = in->Desc();
    VideoProcessorContentDesc cd;
    cd.inputWidth = cd.outputWidth = d.width;
    cd.inputHeight = cd.outputHeight = d.height;
    Ref<VideoProcessorEnumerator> e;
    Ref<VideoProcessor> p;
    EXPECT_EQ(video->CreateVideoProcessorEnumerator(cd, &e), S_OK);
    EXPECT_EQ(video->CreateVideoProcessor(e.get(), 0, &p), S_OK);
    // Multiplying the flag by the comparison drops BIND_SHADER_RESOURCE for an NV12 output, which
    // is then bound only as a render target.
    auto out = Texture(d.width, d.height, outFormat, USAGE_DEFAULT, BIND_RENDER_TARGET | BIND_SHADER_RESOURCE * (outFormat != FORMAT_NV12), 0);
    Ref<VideoProcessorInputView> iv;
    Ref<VideoProcessorOutputView> ov;
    EXPECT_EQ(video->CreateVideoProcessorInputView(in, e.get(), {}, &iv), S_OK);
    EXPECT_EQ(video->CreateVideoProcessorOutputView(out.get(), e.get(), {}, &ov), S_OK);
    VideoProcessorColorSpace rgb, yuv;
    rgb.yCbCrMatrix = yuv.yCbCrMatrix = 1;
    rgb.nominalRange = 2;
    yuv.nominalRange = 1;
    // An NV12 output means RGB in and YUV out; any other output means YUV in and RGB out.
    bool toYuv = outFormat == FORMAT_NV12;
    videoContext->VideoProcessorSetOutputColorSpace(p.get(), toYuv ? yuv : rgb);
    videoContext->VideoProcessorSetStreamColorSpace(p.get(), 0, toYuv ? rgb : yuv);
    VideoProcessorStream stream;
    stream.enable = true;
    stream.inputSurface = iv.get();
    EXPECT_EQ(videoContext->VideoProcessorBlt(p.get(), ov.get(), 0, 1, &stream), S_OK);
    return out;
  }

  Ref<VideoDevice> video;
  Ref<VideoContext> videoContext;
};

// Each format's reported flags must equal the table. flags starts at 99, so a call that leaves it
// unwritten fails. A zero input width must be refused.
TEST_P(VideoTest, FormatSupportFlags) {
  VideoProcessorContentDesc desc;
  desc.inputWidth = desc.outputWidth = 64;
  desc.inputHeight = desc.outputHeight = 32;
  Ref<VideoProcessorEnumerator> e;
  ASSERT_EQ(video->CreateVideoProcessorEnumerator(desc, &e), S_OK);
  struct Case {
    Format f;
    uint32_t flags;
  } cases[] = {{FORMAT_NV12, 3}, {FORMAT_YUY2, 1}, {FORMAT_B8G8R8A8_UNORM, 3}, {FORMAT_B8G8R8X8_UNORM, 1},
               {static_cast<Format>(24), 0}};
  for (const Case& c : cases) {
    uint32_t flags = 99;
    e->CheckVideoProcessorFormat(c.f, &flags);
    EXPECT_EQ(flags, c.flags) << c.f;
  }
  desc.inputWidth = 0;
  EXPECT_EQ(video->CreateVideoProcessorEnumerator(desc, &e), E_INVALIDARG);
}

// A device made with these options must answer both video queries with E_NOINTERFACE.
TEST_P(VideoTest, DeviceWithoutVideoSupportHasNoVideoInterfaces) {
  Ref<Device> d;
  Ref<DeviceContext> c;
  MakeDevice(DeviceOptions{1, false}, &d, &c);
  Ref<VideoDevice> vd;
  Ref<VideoContext> vc;
  EXPECT_EQ(d->QueryVideoDevice(&vd), E_NOINTERFACE);
  EXPECT_EQ(c->QueryVideoContext(&vc), E_NOINTERFACE);
}

// Colours with known BT.709 limited-range codes (B, G, R order).
TEST_P(VideoTest, UniformColoursToNv12HaveTheirBt709Codes) {
  struct Case {
    uint8_t b, g, r;
    uint8_t y, cb, cr;
  } cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {0, 0, 255, 63, 102, 240},
               {255, 0, 0, 32, 240, 118}, {128, 128, 128, 126, 128, 128}};
  for (const Case& c : cases) {
    // Even sizes, so NV12's 2 by 2 chroma blocks divide the frame evenly.
    constexpr uint32_t w = 6, h = 4;
    std::vector<uint8_t> px(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
      px[4 * i] = c.b;
      px[4 * i + 1] = c.g;
      px[4 * i + 2] = c.r;
      px[4 * i + 3] = 255;
    }
    SubresourceData init{px.data(), w * 4};
    auto src = Texture(w, h, FORMAT_B8G8R8A8_UNORM, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0, &init);
    auto nv12 = ReadBack(Convert(src.get(), FORMAT_NV12).get());
    // The first w * h bytes are luma, each within 1 of the expected code.
    for (uint32_t i = 0; i < w * h; ++i) EXPECT_NEAR(nv12[i], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // Chroma rows hold Cb, Cr pairs, checked pair by pair.
    for (uint32_t i = w * h; i < nv12.size(); i += 2) {
      EXPECT_NEAR(nv12[i], c.cb, 1);
      EXPECT_NEAR(nv12[i + 1], c.cr, 1);
    }
  }
}

// Limited-range white and black must become exact full-range 255 and 0 in every colour channel,
// with alpha 255, from NV12 and YUY2 alike.
TEST_P(VideoTest, LimitedRangeWhiteAndBlackBecomeFullRangeBgra) {
  for (Format f : {FORMAT_NV12, FORMAT_YUY2}) {
    constexpr uint32_t w = 4, h = 2;
    // Left half white (Y 235), right half black (Y 16); chroma neutral.
    std::vector<uint8_t> yuv;
    if (f == FORMAT_NV12) {
      // Two luma rows of four bytes, then one chroma row of four bytes: two neutral pairs, one for
      // each 2 by 2 block.
      yuv = {235, 235, 16, 16, 235, 235, 16, 16, 128, 128, 128, 128};
    } else {
      // Luma, Cb, luma, Cr for each pixel pair: eight bytes for each row of four pixels.
      yuv = {235, 128, 235, 128, 16, 128, 16, 128, 235, 128, 235, 128, 16, 128, 16, 128};
    }
    // The row pitch is 4 bytes for NV12 and 8 for YUY2.
    SubresourceData init{yuv.data(), w * BytesPerTexel(f)};
    auto src = Texture(w, h, f, USAGE_DEFAULT, BIND_SHADER_RESOURCE, 0, &init);
    auto bgra = ReadBack(Convert(src.get(), FORMAT_B8G8R8A8_UNORM).get());
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < 4; ++c)
          EXPECT_EQ(bgra[(y * w + x) * 4 + c], c == 3 || x < 2 ? 255 : 0) << f << " " << x << "," << y;
  }
}

// Runs each fixture's tests once for each backend.
VELORA_INSTANTIATE_BACKENDS(DeviceTest);
VELORA_INSTANTIATE_BACKENDS(DrawTest);
VELORA_INSTANTIATE_BACKENDS(VideoTest);

}  // namespace
}  // namespace gfx
