/*
 * Compiles one HLSL entry point to SPIR-V with glslang. The profile prefix picks the stage. The
 * shader is parsed with each HLSL register class shifted into its own Vulkan binding range, then
 * linked and IO-mapped. The result is turned into SPIR-V words and copied out as bytes. On failure
 * the message comes from glslang's info log or from the SPIR-V builder's logger.
 */
#include "platform/gfx/compiler.h"

#include <cstring>
#include <mutex>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

namespace gfx {

namespace {

// Version of the HLSL input as glslang counts it (shader model 5.0).
constexpr int kHlslVersion = 500;
// Version of the client input semantics that goes with the HLSL source in setEnvInput.
constexpr int kVulkanInputVersion = 100;

bool StageOf(const char* profile, EShLanguage* stage) {
  // Only the first three characters are compared, so any shader-model version of these stages maps
  // to the same stage.
  if (std::strncmp(profile, "vs_", 3) == 0) *stage = EShLangVertex;
  else if (std::strncmp(profile, "ps_", 3) == 0) *stage = EShLangFragment;
  else if (std::strncmp(profile, "cs_", 3) == 0) *stage = EShLangCompute;
  else return false;
  return true;
}

void InitializeOnce() {
  static std::once_flag once;
  // glslang's process-wide setup must run before any TShader exists. call_once keeps that true
  // when several threads compile at once.
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

}  // namespace

HRESULT CompileHlsl(const char* source, size_t length, const char* entry, const char* profile,
                    std::vector<uint8_t>* code, std::string* errors) {
  code->clear();
  errors->clear();
  EShLanguage stage;
  // Checked before glslang is touched, so a bad call costs no initialisation.
  if (!source || !entry || !*entry || !profile || !StageOf(profile, &stage)) {
    *errors = std::string("unknown profile or entry point: ") + (profile ? profile : "(null)");
    return E_INVALIDARG;
  }
  InitializeOnce();

  glslang::TShader shader(stage);
  const char* strings[] = {source};
  // The explicit length means the source need not end in a NUL.
  const int lengths[] = {static_cast<int>(length)};
  shader.setStringsWithLengths(strings, lengths, 1);
  shader.setEntryPoint(entry);
  // Both names are set: the source entry point picks the HLSL function to compile, and the other
  // names the entry point in the output.
  shader.setSourceEntryPoint(entry);
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, kVulkanInputVersion);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
  // With IO mapping on, mapIO below applies the shifts, so t0 becomes binding 16 and s0 becomes
  // binding 32.
  shader.setHlslIoMapping(true);
  shader.setShiftBinding(glslang::EResUbo, kBindingBaseConstantBuffer);
  shader.setShiftBinding(glslang::EResTexture, kBindingBaseTexture);
  shader.setShiftBinding(glslang::EResSampler, kBindingBaseSampler);
  shader.setShiftBinding(glslang::EResUav, kBindingBaseUav);
  if (stage == EShLangVertex) shader.setInvertY(true);

  auto messages = static_cast<EShMessages>(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), kHlslVersion, false, messages)) {
    *errors = shader.getInfoLog();
    return E_FAIL;
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages) || !program.mapIO()) {
    *errors = program.getInfoLog();
    return E_FAIL;
  }
  std::vector<unsigned int> words;
  spv::SpvBuildLogger logger;
  glslang::SpvOptions options;
  // An empty word vector is the only failure checked after translation. The logger then holds the
  // reason.
  glslang::GlslangToSpv(*program.getIntermediate(stage), words, &logger, &options);
  if (words.empty()) {
    *errors = logger.getAllMessages();
    return E_FAIL;
  }
  // Each SPIR-V word is 4 bytes and is copied in host byte order.
  code->resize(words.size() * sizeof(unsigned int));
  std::memcpy(code->data(), words.data(), code->size());
  return S_OK;
}

}  // namespace gfx
