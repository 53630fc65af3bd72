/*
 * Compiles a small HLSL program, a full-screen vertex shader plus a textured pixel shader, and
 * checks the SPIR-V it produces. It reads back entry point names and execution models with
 * SpirvEntryPoint, finds binding decorations in their separate per-class ranges, and checks the
 * version word. It also checks the codes and messages for bad source, a missing entry point and an
 * unknown profile.
 */
#include "platform/gfx/compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/gfx/spirv.h"

namespace gfx {
namespace {

// The vertex shader builds a screen-covering triangle from SV_VertexID alone: ids 0, 1 and 2 give
// p = (0,0), (2,0) and (0,2), so no vertex buffer is needed.
constexpr const char kSource[] = R"(
cbuffer CB : register(b0) { float4 gCrop; };
Texture2D gColor : register(t0);
SamplerState gS : register(s0);
struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; };
VSOut VSMain(uint id : SV_VertexID) {
  VSOut o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.pos = float4(p.x * 2 - 1, 1 - p.y * 2, 0, 1);
  o.uv = gCrop.xy + p * (gCrop.zw - gCrop.xy);
  return o;
}
float4 PSMain(VSOut i) : SV_TARGET { return float4(gColor.Sample(gS, i.uv).rgb, 1); }
)";

HRESULT Compile(const char* source, const char* entry, const char* profile,
                std::vector<uint8_t>* code, std::string* errors) {
  // The length comes from strlen, so every source passed here must be NUL-terminated text.
  return CompileHlsl(source, std::strlen(source), entry, profile, code, errors);
}

TEST(CompileHlsl, EntryPointsBecomeSpirvWithTheirNames) {
  struct Case {
    const char* entry;
    const char* profile;
    uint32_t model;
  } cases[] = {{"VSMain", "vs_5_0", kSpirvModelVertex}, {"PSMain", "ps_5_0", kSpirvModelFragment}};
  for (const Case& c : cases) {
    std::vector<uint8_t> code;
    std::string errors;
    ASSERT_EQ(Compile(kSource, c.entry, c.profile, &code, &errors), S_OK) << errors;
    std::string name;
    // A model value neither case expects, so a model left unwritten fails the comparison.
    uint32_t model = 99;
    ASSERT_TRUE(SpirvEntryPoint(code.data(), code.size(), &name, &model));
    EXPECT_EQ(name, c.entry);
    EXPECT_EQ(model, c.model);
  }
}

// Values of every Binding decoration in the code (OpDecorate = 71,
// Decoration Binding = 33).
std::set<uint32_t> Bindings(const std::vector<uint8_t>& code) {
  // Bytes past the last multiple of 4 are dropped.
  std::vector<uint32_t> words(code.size() / 4);
  std::memcpy(words.data(), code.data(), words.size() * 4);
  std::set<uint32_t> found;
  // Starts after the five-word SPIR-V header. Each instruction's first word holds its word count
  // in the upper 16 bits and its opcode in the lower 16.
  for (size_t i = 5; i < words.size(); i += words[i] >> 16) {
    // A word count of 4 is an OpDecorate with one literal: target id, decoration, then the value
    // in the fourth word.
    if ((words[i] & 0xFFFF) == 71 && (words[i] >> 16) == 4 && words[i + 2] == 33)
      found.insert(words[i + 3]);
    // A zero word count would never advance i, so the walk stops there.
    if ((words[i] >> 16) == 0) break;
  }
  return found;
}

TEST(CompileHlsl, RegisterClassesGetSeparateBindingRangesAndSpirv13) {
  std::vector<uint8_t> code;
  std::string errors;
  ASSERT_EQ(Compile(kSource, "PSMain", "ps_5_0", &code, &errors), S_OK) << errors;
  // The pixel shader uses b0, t0 and s0, which must land at bindings 0, 16 and 32.
  EXPECT_EQ(Bindings(code), (std::set<uint32_t>{kBindingBaseConstantBuffer, kBindingBaseTexture,
                                                kBindingBaseSampler}));
  uint32_t version;
  // Header word 1 is the version: major in bits 16 to 23, minor in bits 8 to 15, so 0x00010300 is
  // 1.3.
  std::memcpy(&version, code.data() + 4, 4);
  EXPECT_EQ(version, 0x00010300u);
}

TEST(CompileHlsl, SourceErrorsComeBackAsTheCompilerMessage) {
  std::vector<uint8_t> code;
  std::string errors;
  EXPECT_EQ(Compile("float4 PSMain() : SV_TARGET { return undefinedThing; }", "PSMain", "ps_5_0",
                    &code, &errors),
            E_FAIL);
  EXPECT_TRUE(code.empty());
  EXPECT_NE(errors.find("undefinedThing"), std::string::npos) << errors;
}

TEST(CompileHlsl, MissingEntryPointFails) {
  std::vector<uint8_t> code;
  std::string errors;
  // The name passes the argument check, so the failure is E_FAIL from glslang and not
  // E_INVALIDARG.
  EXPECT_EQ(Compile(kSource, "NoSuchEntry", "ps_5_0", &code, &errors), E_FAIL);
  EXPECT_FALSE(errors.empty());
}

TEST(CompileHlsl, UnknownProfileIsRefused) {
  std::vector<uint8_t> code;
  std::string errors;
  // StageOf does not map the gs_ prefix, so E_INVALIDARG is returned before any compiling.
  EXPECT_EQ(Compile(kSource, "PSMain", "gs_5_0", &code, &errors), E_INVALIDARG);
  EXPECT_FALSE(errors.empty());
}

TEST(SpirvEntryPoint, RefusesWhatIsNotSpirv) {
  std::string name;
  uint32_t model;
  // The first word is not the SPIR-V magic number, and 7 bytes is shorter than one header.
  const uint32_t junk[8] = {0x12345678, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SpirvEntryPoint(junk, sizeof junk, &name, &model));
  EXPECT_FALSE(SpirvEntryPoint(junk, 7, &name, &model));
}

}  // namespace
}  // namespace gfx
