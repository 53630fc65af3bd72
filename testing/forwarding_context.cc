/*
 * Implements the forwarding device context. Every call except Draw is handed unchanged to the
 * wrapped inner context, and Map and QueryVideoContext return the inner HRESULT as it is. Draw
 * alone brackets the inner draw with the BeforeDraw and AfterDraw hooks. A subclass therefore sees
 * each draw with the state already bound by the Set calls that were forwarded before it.
 */
#include "testing/forwarding_context.h"

namespace test_support {

void ForwardingContext::IASetPrimitiveTopology(gfx::PrimitiveTopology topology) {
  inner_->IASetPrimitiveTopology(topology);
}
void ForwardingContext::VSSetShader(gfx::VertexShader* shader) { inner_->VSSetShader(shader); }
void ForwardingContext::VSSetConstantBuffers(uint32_t startSlot, uint32_t count, gfx::Buffer* const* buffers) {
  inner_->VSSetConstantBuffers(startSlot, count, buffers);
}
void ForwardingContext::PSSetShader(gfx::PixelShader* shader) { inner_->PSSetShader(shader); }
void ForwardingContext::PSSetShaderResources(uint32_t startSlot, uint32_t count,
                                             gfx::ShaderResourceView* const* views) {
  inner_->PSSetShaderResources(startSlot, count, views);
}
void ForwardingContext::PSSetSamplers(uint32_t startSlot, uint32_t count, gfx::SamplerState* const* samplers) {
  inner_->PSSetSamplers(startSlot, count, samplers);
}
void ForwardingContext::PSSetConstantBuffers(uint32_t startSlot, uint32_t count, gfx::Buffer* const* buffers) {
  inner_->PSSetConstantBuffers(startSlot, count, buffers);
}
void ForwardingContext::RSSetState(gfx::RasterizerState* state) { inner_->RSSetState(state); }
void ForwardingContext::RSSetViewports(uint32_t count, const gfx::Viewport* viewports) {
  inner_->RSSetViewports(count, viewports);
}
void ForwardingContext::OMSetBlendState(gfx::BlendState* state, const float* blendFactor, uint32_t sampleMask) {
  inner_->OMSetBlendState(state, blendFactor, sampleMask);
}
void ForwardingContext::OMSetRenderTargets(uint32_t count, gfx::RenderTargetView* const* views) {
  inner_->OMSetRenderTargets(count, views);
}
// Draw is final, so a subclass cannot change the order. BeforeDraw runs with the shaders, buffers,
// views and targets set by earlier calls, and AfterDraw runs once the inner context has taken the
// draw.
void ForwardingContext::Draw(uint32_t vertexCount, uint32_t startVertex) {
  BeforeDraw();
  inner_->Draw(vertexCount, startVertex);
  AfterDraw();
}
void ForwardingContext::CopyResource(gfx::Resource* dst, gfx::Resource* src) { inner_->CopyResource(dst, src); }
void ForwardingContext::UpdateSubresource(gfx::Resource* dst, uint32_t subresource, const void* data,
                                          uint32_t rowPitch) {
  inner_->UpdateSubresource(dst, subresource, data, rowPitch);
}
// Only the inner context fills out. This class neither checks nor records the mapping, so the
// matching Unmap reaches the inner context unchanged as well.
HRESULT ForwardingContext::Map(gfx::Resource* resource, uint32_t subresource, gfx::MapType type, uint32_t flags,
                               gfx::MappedSubresource* out) {
  return inner_->Map(resource, subresource, type, flags, out);
}
void ForwardingContext::Unmap(gfx::Resource* resource, uint32_t subresource) { inner_->Unmap(resource, subresource); }
void ForwardingContext::Flush() { inner_->Flush(); }
HRESULT ForwardingContext::QueryVideoContext(gfx::Ref<gfx::VideoContext>* out) {
  return inner_->QueryVideoContext(out);
}

}  // namespace test_support
