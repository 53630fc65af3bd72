/*
 * Runs the beauty filter as six full-screen draws: the input is downsampled into a half-size
 * layer, blurred horizontally then vertically twice by alternating between two half-size layers,
 * and composited with the input at full size into a BGRA output. Init builds the shaders and the
 * fixed state, retrying once without cache files when the device refuses cached code. Process
 * rebuilds the size-dependent textures when the input size changes, fills the constant buffer from
 * the public strengths and crop, binds the shared state and issues the draws. Init must succeed
 * before Process.
 */
#include "gpu/beauty_pipeline.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "gpu/beauty_shader.h"
#include "gpu/beauty_twins.h"
#include "gpu/error_text.h"
#include "gpu/shader_cache.h"

namespace gpu {

namespace {

constexpr uint32_t kFullScreenVertices = 3;
// Sample mask with every bit set, so the blend state writes every sample.
constexpr uint32_t kAllSamples = 0xFFFFFFFFu;

// The shader's entry points in the order Init loads them, with their profiles.
constexpr const char* kShaderEntries[] = {"VSFull", "PSDown", "PSBlurH", "PSBlurV", "PSComp"};
// Entry i uses profile i. MakeShaders relies on VSFull being at index 0 and on the four pixel
// entries matching the order of its pixel[] array.
constexpr const char* kShaderProfiles[] = {"vs_5_0", "ps_5_0", "ps_5_0", "ps_5_0", "ps_5_0"};

}  // namespace

bool BeautyPipeline::Init(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context) {
  device_ = device;
  context_ = context;
  // Fails at once if either is null, before any cache or shader work.
  if (!device_ || !context_) return false;
  RegisterBeautyTwins();
  platform::RemoveStaleShaderCacheTemps();

  bool usedCacheFiles = false;
  if (!MakeShaders(&usedCacheFiles)) {
    // A cache file of an accepted size can still be damaged, and the device
    // refuses its code: without its files the next attempt compiles afresh.
    if (!usedCacheFiles) return false;
    for (const char* entry : kShaderEntries) platform::RemoveCachedShader(BeautyShaderSource(), entry);
    // Cleared so that a successful retry leaves no error text behind.
    error_.clear();
    // Only one retry: if freshly compiled code is refused too, Init fails with the error text
    // MakeShaders set.
    if (!MakeShaders(&usedCacheFiles)) return false;
  }

  gfx::SamplerDesc sampler;  // bilinear, clamp in U, V and W, LOD 0 .. FLT_MAX
  if (FAILED(device_->CreateSamplerState(sampler, &sampler_))) return false;
  gfx::BufferDesc cb;
  // Dynamic with CPU write access and sized to the whole block, matching the write-discard Map
  // that Process does on every frame.
  cb.byteWidth = sizeof(BeautyConstants);
  cb.usage = gfx::USAGE_DYNAMIC;
  cb.bindFlags = gfx::BIND_CONSTANT_BUFFER;
  cb.cpuAccessFlags = gfx::CPU_ACCESS_WRITE;
  if (FAILED(device_->CreateBuffer(cb, nullptr, &constants_))) return false;
  gfx::RasterizerDesc raster;  // solid, no culling, no depth clip
  if (FAILED(device_->CreateRasterizerState(raster, &rasterizer_))) return false;
  gfx::BlendDesc blend;  // blending off, all four channels written
  if (FAILED(device_->CreateBlendState(blend, &blend_))) return false;
  return true;
}

// All five codes are loaded before any shader is created, so a load failure returns with
// *usedCacheFiles still false and Init does not retry. Creation stops at the first refusal.
bool BeautyPipeline::MakeShaders(bool* usedCacheFiles) {
  *usedCacheFiles = false;
  std::vector<uint8_t> code[std::size(kShaderEntries)];
  bool anyFromCache = false;
  for (size_t i = 0; i < std::size(kShaderEntries); ++i) {
    platform::ShaderOrigin origin = platform::ShaderOrigin::kCompiled;
    if (!LoadShader(kShaderEntries[i], kShaderProfiles[i], &code[i], &error_, &origin)) return false;
    // Only whether some entry came from a cache file decides the retry in Init.
    anyFromCache = anyFromCache || origin == platform::ShaderOrigin::kCacheFile;
  }
  // Starts at VSFull so that a refused vertex shader is named too. For example, with E_INVALIDARG
  // the text starts with VSFull and ends with hr=0x80070057.
  const char* refused = kShaderEntries[0];
  HRESULT hr = device_->CreateVertexShader(code[0].data(), code[0].size(), &vsFull_);
  // pixel[i - 1] pairs entries 1..4 with these members in order.
  gfx::Ref<gfx::PixelShader>* pixel[] = {&psDown_, &psBlurH_, &psBlurV_, &psComp_};
  for (size_t i = 1; i < std::size(kShaderEntries) && SUCCEEDED(hr); ++i) {
    refused = kShaderEntries[i];
    hr = device_->CreatePixelShader(code[i].data(), code[i].size(), pixel[i - 1]);
  }
  if (SUCCEEDED(hr)) return true;
  *usedCacheFiles = anyFromCache;
  char text[96];
  std::snprintf(text, sizeof text, "%s 着色器创建失败 hr=0x%08X", refused, static_cast<unsigned>(hr));
  SetErrorText(&error_, text);
  return false;
}

// Layers are half size, rounded down by integer division (1281x721 gives 640x360). They are RGBA8
// and bindable both as render target and shader resource, so each blur can write one layer and
// read the other. width_ and height_ are recorded only after every creation succeeded, so after a
// failure the next Process still sees a size change and tries again.
bool BeautyPipeline::EnsureTargets(uint32_t width, uint32_t height) {
  gfx::TextureDesc layer;
  layer.width = width / 2;
  layer.height = height / 2;
  layer.format = gfx::FORMAT_R8G8B8A8_UNORM;
  layer.usage = gfx::USAGE_DEFAULT;
  layer.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
  if (FAILED(device_->CreateTexture2D(layer, nullptr, &layerA_))) return false;
  if (FAILED(device_->CreateTexture2D(layer, nullptr, &layerB_))) return false;
  if (FAILED(device_->CreateShaderResourceView(layerA_.get(), &layerAView_))) return false;
  if (FAILED(device_->CreateRenderTargetView(layerA_.get(), &layerATarget_))) return false;
  if (FAILED(device_->CreateShaderResourceView(layerB_.get(), &layerBView_))) return false;
  if (FAILED(device_->CreateRenderTargetView(layerB_.get(), &layerBTarget_))) return false;

  // Copies usage and bind flags from the layer, then sets full size and BGRA.
  gfx::TextureDesc out = layer;
  out.width = width;
  out.height = height;
  out.format = gfx::FORMAT_B8G8R8A8_UNORM;
  if (FAILED(device_->CreateTexture2D(out, nullptr, &output_))) {
    char text[96];
    std::snprintf(text, sizeof text, "BGRA 输出纹理创建失败（%ux%u）", width, height);
    SetErrorText(&error_, text);
    return false;
  }
  if (FAILED(device_->CreateRenderTargetView(output_.get(), &outputTarget_))) return false;
  width_ = width;
  height_ = height;
  return true;
}

// Used with the half size for the layer passes and with the full size for the composite.
void BeautyPipeline::SetTarget(gfx::RenderTargetView* target, uint32_t width, uint32_t height) {
  context_->OMSetRenderTargets(1, &target);
  gfx::Viewport vp;
  vp.width = static_cast<float>(width);
  vp.height = static_cast<float>(height);
  context_->RSSetViewports(1, &vp);
}

gfx::Texture2D* BeautyPipeline::Process(gfx::Texture2D* input) {
  // Before Init, context_ is null, so Process fails without touching the device.
  if (!input || !context_) return nullptr;
  uint32_t w = input->Desc().width;
  uint32_t h = input->Desc().height;
  // The output_ check also covers a first frame whose size equals the zero initial size.
  if (w != width_ || h != height_ || !output_) {
    if (!EnsureTargets(w, h)) return nullptr;
  }
  // The lambda is how Find gets a view for a texture; a null result fails the frame with an error
  // text.
  gfx::ShaderResourceView* color =
      inputViews_.Find(input, [this](gfx::Texture2D* t, gfx::Ref<gfx::ShaderResourceView>* view) {
        return SUCCEEDED(device_->CreateShaderResourceView(t, view));
      });
  if (!color) {
    SetErrorText(&error_, "输入 SRV 创建失败");
    return nullptr;
  }

  // Computed on every frame from the public fields, so a change to strengths or crop takes effect
  // on the next Process.
  BeautyConstants k = MakeBeautyConstants(strengths, crop, w, h);
  gfx::MappedSubresource mapped;
  // On a failed Map the passes run with the previous constants, unreported.
  if (SUCCEEDED(context_->Map(constants_.get(), 0, gfx::MAP_WRITE_DISCARD, 0, &mapped))) {
    std::memcpy(mapped.data, &k, sizeof k);
    context_->Unmap(constants_.get(), 0);
  }

  // State shared by all six draws is bound once: constants at slot 0 of both stages and the
  // sampler at slot 0. No vertex buffer is bound; each draw is three vertices.
  gfx::DeviceContext& c = *context_;
  gfx::Buffer* cb = constants_.get();
  gfx::SamplerState* sampler = sampler_.get();
  c.IASetPrimitiveTopology(gfx::PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  c.VSSetShader(vsFull_.get());
  c.VSSetConstantBuffers(0, 1, &cb);
  c.PSSetSamplers(0, 1, &sampler);
  c.PSSetConstantBuffers(0, 1, &cb);
  c.RSSetState(rasterizer_.get());
  c.OMSetBlendState(blend_.get(), nullptr, kAllSamples);

  // Pass 1 draws the input, bound at t0, into layer A at half size, rounded down as in
  // EnsureTargets.
  uint32_t lw = w / 2, lh = h / 2;
  SetTarget(layerATarget_.get(), lw, lh);
  c.PSSetShaderResources(0, 1, &color);
  c.PSSetShader(psDown_.get());
  c.Draw(kFullScreenVertices, 0);

  // Four blurs alternate between the layers, horizontal A to B then vertical B to A, twice. No
  // pass reads the texture it writes, and the result ends in layer A. Sources go to slot t1; the
  // input stays bound at t0 throughout.
  struct Blur {
    gfx::RenderTargetView* target;
    gfx::ShaderResourceView* source;
    gfx::PixelShader* shader;
  } blurs[] = {{layerBTarget_.get(), layerAView_.get(), psBlurH_.get()},
               {layerATarget_.get(), layerBView_.get(), psBlurV_.get()},
               {layerBTarget_.get(), layerAView_.get(), psBlurH_.get()},
               {layerATarget_.get(), layerBView_.get(), psBlurV_.get()}};
  for (const Blur& b : blurs) {
    SetTarget(b.target, lw, lh);
    c.PSSetShaderResources(1, 1, &b.source);
    c.PSSetShader(b.shader);
    c.Draw(kFullScreenVertices, 0);
  }

  // The composite reads the blurred layer A at t1 and the input still at t0, drawing at full size
  // into output.
  gfx::ShaderResourceView* base = layerAView_.get();
  SetTarget(outputTarget_.get(), w, h);
  c.PSSetShaderResources(1, 1, &base);
  c.PSSetShader(psComp_.get());
  c.Draw(kFullScreenVertices, 0);

  // Leave the layers and the input free for other users of the context.
  gfx::RenderTargetView* noTarget = nullptr;
  c.OMSetRenderTargets(1, &noTarget);
  gfx::ShaderResourceView* noViews[2] = {nullptr, nullptr};
  c.PSSetShaderResources(0, 2, noViews);
  return output_.get();
}

}  // namespace gpu
