// A device context that passes every call on to another one, so that a test
// or a benchmark can watch the draws that real code makes: a subclass fills
// in the hooks around each draw and overrides any other call it needs to
// see, passing it on through this class.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/gfx/gfx.h"

namespace test_support {

class ForwardingContext : public gfx::DeviceContext {
 public:
  explicit ForwardingContext(gfx::Ref<gfx::DeviceContext> inner) : inner_(std::move(inner)) {}

  void IASetPrimitiveTopology(gfx::PrimitiveTopology topology) override;
  void VSSetShader(gfx::VertexShader* shader) override;
  void VSSetConstantBuffers(uint32_t startSlot, uint32_t count, gfx::Buffer* const* buffers) override;
  void PSSetShader(gfx::PixelShader* shader) override;
  void PSSetShaderResources(uint32_t startSlot, uint32_t count, gfx::ShaderResourceView* const* views) override;
  void PSSetSamplers(uint32_t startSlot, uint32_t count, gfx::SamplerState* const* samplers) override;
  void PSSetConstantBuffers(uint32_t startSlot, uint32_t count, gfx::Buffer* const* buffers) override;
  void RSSetState(gfx::RasterizerState* state) override;
  void RSSetViewports(uint32_t count, const gfx::Viewport* viewports) override;
  void OMSetBlendState(gfx::BlendState* state, const float* blendFactor, uint32_t sampleMask) override;
  void OMSetRenderTargets(uint32_t count, gfx::RenderTargetView* const* views) override;
  // BeforeDraw, the inner context's draw, AfterDraw.
  void Draw(uint32_t vertexCount, uint32_t startVertex) final;
  void CopyResource(gfx::Resource* dst, gfx::Resource* src) override;
  void UpdateSubresource(gfx::Resource* dst, uint32_t subresource, const void* data, uint32_t rowPitch) override;
  HRESULT Map(gfx::Resource* resource, uint32_t subresource, gfx::MapType type, uint32_t flags,
              gfx::MappedSubresource* out) override;
  void Unmap(gfx::Resource* resource, uint32_t subresource) override;
  void Flush() override;
  HRESULT QueryVideoContext(gfx::Ref<gfx::VideoContext>* out) override;

 protected:
  // The per-draw hooks, with the draw's state bound.
  virtual void BeforeDraw() {}
  virtual void AfterDraw() {}
  // Calls made here are not seen by the hooks.
  gfx::DeviceContext& inner() { return *inner_; }

 private:
  gfx::Ref<gfx::DeviceContext> inner_;
};

}  // namespace test_support
