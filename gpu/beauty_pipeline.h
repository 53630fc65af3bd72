// The beauty filter on one BGRA frame at a time: owns every GPU object the
// beauty shader needs and runs its six passes. With all four strengths at
// zero it is a plain crop-and-scale.
#pragma once

#include <cstdint>
#include <string>

#include "gpu/beauty_constants.h"
#include "gpu/input_views.h"
#include "platform/gfx/gfx.h"

namespace gpu {

class BeautyPipeline {
 public:
  // Keeps the device and context, makes the shaders through the compiled-
  // shader cache and the fixed state. When the device refuses code read
  // from the cache, the cache files are removed and the shaders compiled
  // once more. False on failure (ErrorText says why when a shader did not
  // compile or the device refused it). Call once, before the first Process.
  bool Init(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context);

  // Filters one frame (B8G8R8A8 or B8G8R8X8, viewable as a shader resource).
  // The result belongs to the object and is overwritten by the next call;
  // null on failure.
  gfx::Texture2D* Process(gfx::Texture2D* input);

  const std::string& ErrorText() const { return error_; }

  // The parameter block: the owner writes it directly; Process reads it on
  // every frame. Strengths 0-100; the crop window in input texture
  // coordinates x0, y0, x1, y1.
  BeautyStrengths strengths;
  float crop[4] = {0, 0, 1, 1};

 private:
  // Loads the five entry points and creates their shaders. When the device
  // refuses one, *usedCacheFiles tells whether any code came from the cache.
  bool MakeShaders(bool* usedCacheFiles);
  bool EnsureTargets(uint32_t width, uint32_t height);
  void SetTarget(gfx::RenderTargetView* target, uint32_t width, uint32_t height);

  // Released in the reverse order at destruction.
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  gfx::Ref<gfx::VertexShader> vsFull_;
  gfx::Ref<gfx::PixelShader> psDown_;
  gfx::Ref<gfx::PixelShader> psBlurH_;
  gfx::Ref<gfx::PixelShader> psBlurV_;
  gfx::Ref<gfx::PixelShader> psComp_;
  gfx::Ref<gfx::SamplerState> sampler_;
  gfx::Ref<gfx::Buffer> constants_;
  gfx::Ref<gfx::RasterizerState> rasterizer_;
  gfx::Ref<gfx::BlendState> blend_;
  gfx::Ref<gfx::Texture2D> layerA_;
  gfx::Ref<gfx::Texture2D> layerB_;
  gfx::Ref<gfx::ShaderResourceView> layerAView_;
  gfx::Ref<gfx::ShaderResourceView> layerBView_;
  gfx::Ref<gfx::RenderTargetView> layerATarget_;
  gfx::Ref<gfx::RenderTargetView> layerBTarget_;
  gfx::Ref<gfx::Texture2D> output_;
  gfx::Ref<gfx::RenderTargetView> outputTarget_;
  InputViews<gfx::ShaderResourceView> inputViews_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::string error_;
};

}  // namespace gpu
