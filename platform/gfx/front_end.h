// The device front end shared by the backends. Every argument check of the
// device interface lives here once, with the objects that are alike on every
// backend (video processor and its views, rasterizer and blend states); a
// backend derives its device from DeviceFrontEnd and its immediate context
// from ContextFrontEnd and implements only the hooks that do its own work.
// So both backends refuse the same calls by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/gfx/color_conversion.h"
#include "platform/gfx/gfx.h"
#include "platform/gfx/twin.h"

namespace gfx {

// Row pitches of memory the caller sees (mappings, staging textures) are
// multiples of this many bytes, so that callers that assume tightly packed
// rows are caught by the tests.
constexpr uint32_t kRowPitchAlign = 64;
constexpr uint32_t kMaxTextureSize = 16384;
constexpr uint32_t kMaxBufferBytes = 1u << 20;
constexpr uint32_t kConstantBufferAlign = 16;

inline uint32_t AlignUp(uint32_t value, uint32_t align) { return (value + align - 1) / align * align; }

// Bytes of one row of texels (NV12: of a luma row).
uint32_t RowBytesOf(const TextureDesc& desc);
// The row pitch of a texture's memory as the caller sees it.
uint32_t RowPitchOf(const TextureDesc& desc);
// Rows of that memory: the luma rows and, for NV12, the chroma rows after them.
uint32_t MemoryRowsOf(const TextureDesc& desc);

// A Ref to an object of type T from a plain pointer (null when the pointer
// is null or the object is of another type, such as another backend's).
template <class T, class Base>
Ref<T> Retain(Base* p) {
  T* t = p ? dynamic_cast<T*>(p) : nullptr;
  if (!t) return nullptr;
  return Ref<T>(t->shared_from_this(), t);
}

template <class T, class Base>
T* As(Base* p) {
  return p ? dynamic_cast<T*>(p) : nullptr;
}

// The same for the objects every backend makes alike, which carry the
// backend that made them: null also when another backend made it.
template <class T, class Base>
Ref<T> RetainOwn(Base* p, Backend backend) {
  Ref<T> t = Retain<T>(p);
  return t && t->backend == backend ? t : nullptr;
}

template <class T, class Base>
T* AsOwn(Base* p, Backend backend) {
  T* t = As<T>(p);
  return t && t->backend == backend ? t : nullptr;
}

// Binds count objects from start on into fixed slots; slots past the end
// are ignored, a null array unbinds.
template <class T, size_t N, class Base>
void SetSlots(Ref<T> (&slots)[N], uint32_t start, uint32_t count, Base* const* items) {
  for (uint32_t i = 0; i < count && start + i < N; ++i) slots[start + i] = items ? Retain<T>(items[i]) : nullptr;
}

// ---- objects every backend has ----

// A backend's textures and buffers derive from these.
class BackendTexture : public Texture2D {
 public:
  BackendTexture(Backend b, const TextureDesc& desc) : Texture2D(desc), backend(b) {}
  const Backend backend;
  bool mapped = false;
};

class BackendBuffer : public Buffer {
 public:
  BackendBuffer(Backend b, const BufferDesc& desc) : Buffer(desc), backend(b) {}
  const Backend backend;
  bool mapped = false;
};

class RasterizerStateObject final : public RasterizerState {
 public:
  RasterizerStateObject(Backend b, const RasterizerDesc& d) : backend(b), desc(d) {}
  const Backend backend;
  const RasterizerDesc desc;
};

class BlendStateObject final : public BlendState {
 public:
  BlendStateObject(Backend b, const BlendDesc& d) : backend(b), desc(d) {}
  uint8_t WriteMask() const { return desc.renderTarget[0].renderTargetWriteMask & kColorWriteAll; }
  const Backend backend;
  const BlendDesc desc;
};

class VideoEnumeratorObject final : public VideoProcessorEnumerator {
 public:
  VideoEnumeratorObject(Backend b, const VideoProcessorContentDesc& d) : backend(b), desc(d) {}
  HRESULT CheckVideoProcessorFormat(Format format, uint32_t* flags) override;
  const Backend backend;
  const VideoProcessorContentDesc desc;
};

class VideoProcessorObject final : public VideoProcessor {
 public:
  explicit VideoProcessorObject(Backend b) : backend(b) {}
  const Backend backend;
  VideoProcessorColorSpace output;
  VideoProcessorColorSpace stream0;
};

class VideoInputViewObject final : public VideoProcessorInputView {
 public:
  explicit VideoInputViewObject(Ref<BackendTexture> t) : texture(std::move(t)), backend(texture->backend) {}
  const Ref<BackendTexture> texture;
  const Backend backend;
};

class VideoOutputViewObject final : public VideoProcessorOutputView {
 public:
  explicit VideoOutputViewObject(Ref<BackendTexture> t) : texture(std::move(t)), backend(texture->backend) {}
  const Ref<BackendTexture> texture;
  const Backend backend;
};

// One blit as the backend runs it: equal sizes, a format pair it supports.
enum class VideoOp { kYuvToRgb, kRgbToNv12, kRgbToRgb };

struct VideoJob {
  VideoOp op = VideoOp::kRgbToRgb;
  BackendTexture* in = nullptr;
  BackendTexture* out = nullptr;
  ColorConversion conversion{};  // kYuvToRgb, kRgbToNv12
  // kRgbToNv12 in the program's own colour definition from a B8G8R8A8 or
  // B8G8R8X8 input: the NV12 packing kernels' formula.
  bool packBt709 = false;
};

// ---- device ----

struct DeviceLimits {
  uint32_t maxTextureSize = kMaxTextureSize;
  uint32_t maxConstantBufferBytes = kMaxBufferBytes;
};

class DeviceFrontEnd : public Device, public VideoDevice {
 public:
  Backend GetBackend() const final { return backend_; }

  HRESULT CreateTexture2D(const TextureDesc& desc, const SubresourceData* initial, Ref<Texture2D>* out) final;
  HRESULT CreateBuffer(const BufferDesc& desc, const SubresourceData* initial, Ref<Buffer>* out) final;
  HRESULT CreateShaderResourceView(Texture2D* texture, Ref<ShaderResourceView>* out) final;
  HRESULT CreateRenderTargetView(Texture2D* texture, Ref<RenderTargetView>* out) final;
  HRESULT CreateSamplerState(const SamplerDesc& desc, Ref<SamplerState>* out) final;
  HRESULT CreateRasterizerState(const RasterizerDesc& desc, Ref<RasterizerState>* out) final;
  HRESULT CreateBlendState(const BlendDesc& desc, Ref<BlendState>* out) final;
  HRESULT CreateVertexShader(const void* code, size_t size, Ref<VertexShader>* out) final;
  HRESULT CreatePixelShader(const void* code, size_t size, Ref<PixelShader>* out) final;
  HRESULT QueryVideoDevice(Ref<VideoDevice>* out) final;

  HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                         Ref<VideoProcessorEnumerator>* out) final;
  HRESULT CreateVideoProcessor(VideoProcessorEnumerator* enumerator, uint32_t rateConversionIndex,
                               Ref<VideoProcessor>* out) final;
  HRESULT CreateVideoProcessorInputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                        const VideoProcessorInputViewDesc& desc,
                                        Ref<VideoProcessorInputView>* out) final;
  HRESULT CreateVideoProcessorOutputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                         const VideoProcessorOutputViewDesc& desc,
                                         Ref<VideoProcessorOutputView>* out) final;

 protected:
  DeviceFrontEnd(Backend backend, bool videoSupport, DeviceLimits limits)
      : backend_(backend), video_(videoSupport), limits_(limits) {}

  // The backend's work, called with checked arguments (out non-null, reset).
  virtual HRESULT MakeTexture2D(const TextureDesc& desc, const SubresourceData* initial, Ref<Texture2D>* out) = 0;
  virtual HRESULT MakeBuffer(const BufferDesc& desc, const SubresourceData* initial, Ref<Buffer>* out) = 0;
  virtual HRESULT MakeShaderResourceView(Ref<BackendTexture> texture, Ref<ShaderResourceView>* out) = 0;
  virtual HRESULT MakeRenderTargetView(Ref<BackendTexture> texture, Ref<RenderTargetView>* out) = 0;
  virtual HRESULT MakeSamplerState(const SamplerDesc& desc, Ref<SamplerState>* out) = 0;
  // code is valid SPIR-V of the right stage; entry is its entry point.
  virtual HRESULT MakeVertexShader(const void* code, size_t size, const std::string& entry,
                                   Ref<VertexShader>* out) = 0;
  virtual HRESULT MakePixelShader(const void* code, size_t size, const std::string& entry,
                                  Ref<PixelShader>* out) = 0;
  // Whatever the backend needs before it can run a video processor.
  virtual HRESULT PrepareVideoProcessor() { return S_OK; }

 private:
  Ref<BackendTexture> OwnTexture(Texture2D* texture) const;

  const Backend backend_;
  const bool video_;
  const DeviceLimits limits_;
};

// ---- immediate context ----

class ContextFrontEnd : public DeviceContext, public VideoContext {
 public:
  void CopyResource(Resource* dst, Resource* src) final;
  void UpdateSubresource(Resource* dst, uint32_t subresource, const void* data, uint32_t rowPitch) final;
  HRESULT Map(Resource* resource, uint32_t subresource, MapType type, uint32_t flags,
              MappedSubresource* out) final;
  void Unmap(Resource* resource, uint32_t subresource) final;
  HRESULT QueryVideoContext(Ref<VideoContext>* out) final;

  void VideoProcessorSetOutputColorSpace(VideoProcessor* processor, const VideoProcessorColorSpace& space) final;
  void VideoProcessorSetStreamColorSpace(VideoProcessor* processor, uint32_t stream,
                                         const VideoProcessorColorSpace& space) final;
  HRESULT VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* view, uint32_t outputFrame,
                            uint32_t streamCount, const VideoProcessorStream* streams) final;

 protected:
  ContextFrontEnd(Backend backend, bool videoSupport) : backend_(backend), video_(videoSupport) {}

  // The hooks run with mutex_ held and with checked arguments.
  // DXGI_ERROR_DEVICE_REMOVED once the device is lost, else S_OK: work is
  // then skipped or refused.
  virtual HRESULT DeviceState() const { return S_OK; }
  // Equal size and format (textures), equal size (buffers).
  virtual void CopyTexture(BackendTexture& dst, BackendTexture& src) = 0;
  virtual void CopyBuffer(BackendBuffer& dst, BackendBuffer& src) = 0;
  // Default-usage resources only; rowPitch 0 means tight rows.
  virtual void UpdateTexture(BackendTexture& dst, const void* data, uint32_t rowPitch) = 0;
  virtual void UpdateBuffer(BackendBuffer& dst, const void* data) = 0;
  // A map the resource's usage and CPU access allow, of an unmapped resource.
  virtual HRESULT MapTexture(BackendTexture& texture, MapType type, MappedSubresource* out) = 0;
  virtual HRESULT MapBuffer(BackendBuffer& buffer, MapType type, MappedSubresource* out) = 0;
  // After a mapped texture is unmapped.
  virtual void TextureUnmapped(BackendTexture&) {}
  virtual HRESULT RunVideoJob(const VideoJob& job) = 0;

  // The context's lock: every call of the context holds it (the platform's
  // multithread protection).
  std::mutex mutex_;

 private:
  const Backend backend_;
  const bool video_;
};

// The draw state of an immediate context, bound by the same calls on every
// backend, with the slots of twin.h. Types names the backend (kBackend) and
// its classes (VertexShader, PixelShader, Buffer, ShaderResourceView,
// SamplerState, RenderTargetView).
template <class Types>
class BoundContext : public ContextFrontEnd {
 public:
  void IASetPrimitiveTopology(PrimitiveTopology topology) final {
    std::lock_guard<std::mutex> lock(mutex_);
    topology_ = topology;
  }
  void VSSetShader(VertexShader* shader) final {
    std::lock_guard<std::mutex> lock(mutex_);
    vs_ = Retain<typename Types::VertexShader>(shader);
  }
  void VSSetConstantBuffers(uint32_t start, uint32_t count, Buffer* const* buffers) final {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(vsConstants_, start, count, buffers);
  }
  void PSSetShader(PixelShader* shader) final {
    std::lock_guard<std::mutex> lock(mutex_);
    ps_ = Retain<typename Types::PixelShader>(shader);
  }
  void PSSetShaderResources(uint32_t start, uint32_t count, ShaderResourceView* const* views) final {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psViews_, start, count, views);
  }
  void PSSetSamplers(uint32_t start, uint32_t count, SamplerState* const* samplers) final {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psSamplers_, start, count, samplers);
  }
  void PSSetConstantBuffers(uint32_t start, uint32_t count, Buffer* const* buffers) final {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psConstants_, start, count, buffers);
  }
  // Culling is not applied: the program draws one full-screen triangle with
  // culling off.
  void RSSetState(RasterizerState*) final {}
  void RSSetViewports(uint32_t count, const Viewport* viewports) final {
    std::lock_guard<std::mutex> lock(mutex_);
    hasViewport_ = count > 0 && viewports;
    if (hasViewport_) viewport_ = viewports[0];
  }
  void OMSetBlendState(BlendState* state, const float*, uint32_t) final {
    std::lock_guard<std::mutex> lock(mutex_);
    blend_ = RetainOwn<BlendStateObject>(state, Types::kBackend);
  }
  void OMSetRenderTargets(uint32_t count, RenderTargetView* const* views) final {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = count > 0 && views ? Retain<typename Types::RenderTargetView>(views[0]) : nullptr;
  }

 protected:
  explicit BoundContext(bool videoSupport) : ContextFrontEnd(Types::kBackend, videoSupport) {}

  // The channels a draw writes: the bound blend state's mask, or all.
  uint8_t WriteMask() const { return blend_ ? blend_->WriteMask() : kColorWriteAll; }

  PrimitiveTopology topology_ = PRIMITIVE_TOPOLOGY_UNDEFINED;
  Ref<typename Types::VertexShader> vs_;
  Ref<typename Types::PixelShader> ps_;
  Ref<typename Types::Buffer> vsConstants_[kMaxConstantBuffers];
  Ref<typename Types::Buffer> psConstants_[kMaxConstantBuffers];
  Ref<typename Types::ShaderResourceView> psViews_[kMaxShaderResources];
  Ref<typename Types::SamplerState> psSamplers_[kMaxSamplers];
  Ref<BlendStateObject> blend_;
  Ref<typename Types::RenderTargetView> target_;
  Viewport viewport_;
  bool hasViewport_ = false;
};

}  // namespace gfx
