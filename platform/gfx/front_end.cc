/*
 * Implements the argument checks that every backend shares, so that a backend's hooks only ever
 * see inputs that have already passed them. The device's Create calls first check and clear the
 * out pointer. They then validate the descriptor against limits_, and either pass it to a backend
 * Make hook or build a backend-neutral state or video object themselves. The immediate context
 * holds mutex_ for a whole call. It accepts only resources that AsOwn ties to this backend, tracks
 * Map/Unmap pairs in the mapped flags, and turns a video blit into a VideoJob. A blit needs a
 * processor from an enumerator, input and output views on textures, and colour spaces stored
 * beforehand.
 */
#include "platform/gfx/front_end.h"

#include "platform/gfx/rules.h"
#include "platform/gfx/spirv.h"

namespace gfx {

namespace {

// Only width, height and format are compared, so CopyResource lets textures that differ in usage
// or bind flags be copied.
bool SameShape(const TextureDesc& a, const TextureDesc& b) {
  return a.width == b.width && a.height == b.height && a.format == b.format;
}

// Compiled code of the given stage that is valid SPIR-V: a damaged shader
// cache file is refused here instead of reaching a driver or a twin.
HRESULT CheckShaderCode(const void* code, size_t size, uint32_t model, std::string* entry) {
  uint32_t found = 0;
  // The entry-point stage must equal the requested model, so fragment code passed to
  // CreateVertexShader is refused just like null or invalid code.
  if (!code || !SpirvEntryPoint(code, size, entry, &found) || found != model || !SpirvValid(code, size))
    return E_INVALIDARG;
  return S_OK;
}

}  // namespace

// A texture 100 texels wide at 4 bytes per texel gives 400 bytes.
uint32_t RowBytesOf(const TextureDesc& d) { return d.width * BytesPerTexel(d.format); }

// Continuing that example, 400 bytes round up to 448, which is seven 64-byte blocks.
uint32_t RowPitchOf(const TextureDesc& d) { return AlignUp(RowBytesOf(d), kRowPitchAlign); }

// With NV12 the half-height chroma rows follow the luma rows, and the integer division rounds
// down: a height of 480 gives 720 rows, and a height of 7 gives 10.
uint32_t MemoryRowsOf(const TextureDesc& d) { return d.format == FORMAT_NV12 ? d.height + d.height / 2 : d.height; }

HRESULT VideoEnumeratorObject::CheckVideoProcessorFormat(Format format, uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = VideoFormatSupport(format);
  return format == FORMAT_UNKNOWN ? E_INVALIDARG : S_OK;
}

// ---- device ----

Ref<BackendTexture> DeviceFrontEnd::OwnTexture(Texture2D* texture) const {
  // The result is null for a null pointer, for any other texture type, or for another backend's
  // texture. It is a strong Ref, so a view made from it keeps the texture alive.
  return RetainOwn<BackendTexture>(texture, backend_);
}

HRESULT DeviceFrontEnd::CreateTexture2D(const TextureDesc& d, const SubresourceData* initial, Ref<Texture2D>* out) {
  if (!out) return E_POINTER;
  // The out pointer is cleared before any check, so every failing path leaves the caller holding
  // null.
  out->reset();
  // limits_ comes from the backend's constructor and may be lower than kMaxTextureSize.
  HRESULT hr = CheckTextureDesc(d, limits_.maxTextureSize);
  if (FAILED(hr)) return hr;
  return MakeTexture2D(d, initial, out);
}

HRESULT DeviceFrontEnd::CreateBuffer(const BufferDesc& d, const SubresourceData* initial, Ref<Buffer>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // Zero-sized buffers and buffers larger than 1 MiB are refused, whatever the bind flags.
  if (d.byteWidth == 0 || d.byteWidth > kMaxBufferBytes) return E_INVALIDARG;
  // Constant buffers must also be a multiple of 16 bytes and within the device limit: 100 bytes is
  // refused, 112 bytes passes.
  if ((d.bindFlags & BIND_CONSTANT_BUFFER) &&
      (d.byteWidth % kConstantBufferAlign != 0 || d.byteWidth > limits_.maxConstantBufferBytes))
    return E_INVALIDARG;
  HRESULT hr = CheckUsage(d.usage, d.bindFlags, d.cpuAccessFlags);
  if (FAILED(hr)) return hr;
  return MakeBuffer(d, initial, out);
}

HRESULT DeviceFrontEnd::CreateShaderResourceView(Texture2D* texture, Ref<ShaderResourceView>* out) {
  if (!out) return E_POINTER;
  out->reset();
  auto t = OwnTexture(texture);
  // Only RGB textures bound as shader resources get a view; YUV textures such as NV12 reach the
  // GPU only through the video processor.
  if (!t || !(t->Desc().bindFlags & BIND_SHADER_RESOURCE) || !IsRgbFormat(t->Desc().format)) return E_INVALIDARG;
  return MakeShaderResourceView(std::move(t), out);
}

HRESULT DeviceFrontEnd::CreateRenderTargetView(Texture2D* texture, Ref<RenderTargetView>* out) {
  if (!out) return E_POINTER;
  out->reset();
  auto t = OwnTexture(texture);
  if (!t || !(t->Desc().bindFlags & BIND_RENDER_TARGET) || !IsRgbFormat(t->Desc().format)) return E_INVALIDARG;
  return MakeRenderTargetView(std::move(t), out);
}

HRESULT DeviceFrontEnd::CreateSamplerState(const SamplerDesc& d, Ref<SamplerState>* out) {
  if (!out) return E_POINTER;
  out->reset();
  return MakeSamplerState(d, out);
}

HRESULT DeviceFrontEnd::CreateRasterizerState(const RasterizerDesc& d, Ref<RasterizerState>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // Unsupported features return E_NOTIMPL rather than E_INVALIDARG, and the state object is built
  // here with no backend hook.
  if (d.fillMode != FILL_SOLID) return E_NOTIMPL;
  *out = std::make_shared<RasterizerStateObject>(backend_, d);
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateBlendState(const BlendDesc& d, Ref<BlendState>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // Any render target with blending enabled is refused, so a blend state carries nothing but its
  // write mask.
  for (const auto& rt : d.renderTarget)
    if (rt.blendEnable) return E_NOTIMPL;
  if (d.alphaToCoverageEnable) return E_NOTIMPL;
  *out = std::make_shared<BlendStateObject>(backend_, d);
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateVertexShader(const void* code, size_t size, Ref<VertexShader>* out) {
  if (!out) return E_POINTER;
  out->reset();
  std::string entry;
  // CheckShaderCode fills entry, which is then passed on to the backend hook.
  HRESULT hr = CheckShaderCode(code, size, kSpirvModelVertex, &entry);
  if (FAILED(hr)) return hr;
  return MakeVertexShader(code, size, entry, out);
}

HRESULT DeviceFrontEnd::CreatePixelShader(const void* code, size_t size, Ref<PixelShader>* out) {
  if (!out) return E_POINTER;
  out->reset();
  std::string entry;
  HRESULT hr = CheckShaderCode(code, size, kSpirvModelFragment, &entry);
  if (FAILED(hr)) return hr;
  return MakePixelShader(code, size, entry, out);
}

HRESULT DeviceFrontEnd::QueryVideoDevice(Ref<VideoDevice>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // Without video support the device does not offer the interface at all.
  if (!video_) return E_NOINTERFACE;
  *out = Ref<VideoDevice>(shared_from_this(), static_cast<VideoDevice*>(this));
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& d,
                                                       Ref<VideoProcessorEnumerator>* out) {
  if (!out) return E_POINTER;
  out->reset();
  uint32_t max = limits_.maxTextureSize;
  // All four sizes must be nonzero and no larger than the device's texture limit.
  if (d.inputWidth == 0 || d.inputHeight == 0 || d.outputWidth == 0 || d.outputHeight == 0 || d.inputWidth > max ||
      d.inputHeight > max || d.outputWidth > max || d.outputHeight > max)
    return E_INVALIDARG;
  *out = std::make_shared<VideoEnumeratorObject>(backend_, d);
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateVideoProcessor(VideoProcessorEnumerator* enumerator, uint32_t rateConversionIndex,
                                             Ref<VideoProcessor>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // The enumerator must come from this backend, and only rate-conversion index 0 exists. The
  // backend's preparation runs on each creation, and a failure leaves out null.
  if (!AsOwn<VideoEnumeratorObject>(enumerator, backend_) || rateConversionIndex != 0) return E_INVALIDARG;
  HRESULT hr = PrepareVideoProcessor();
  if (FAILED(hr)) return hr;
  *out = std::make_shared<VideoProcessorObject>(backend_);
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateVideoProcessorInputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                                      const VideoProcessorInputViewDesc& d,
                                                      Ref<VideoProcessorInputView>* out) {
  if (!out) return E_POINTER;
  out->reset();
  auto t = OwnTexture(texture);
  // An input view accepts a whole plain 2D texture only: no FourCC, mip and array slice 0, no
  // staging usage, and a format the video processor can read.
  if (!t || !AsOwn<VideoEnumeratorObject>(enumerator, backend_) || d.fourCC != 0 ||
      d.viewDimension != VPIV_DIMENSION_TEXTURE2D || d.mipSlice != 0 || d.arraySlice != 0 ||
      t->Desc().usage == USAGE_STAGING ||
      !(VideoFormatSupport(t->Desc().format) & VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT))
    return E_INVALIDARG;
  *out = std::make_shared<VideoInputViewObject>(std::move(t));
  return S_OK;
}

HRESULT DeviceFrontEnd::CreateVideoProcessorOutputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                                       const VideoProcessorOutputViewDesc& d,
                                                       Ref<VideoProcessorOutputView>* out) {
  if (!out) return E_POINTER;
  out->reset();
  auto t = OwnTexture(texture);
  // An output view also needs the texture bound as a render target, in a format the processor can
  // write.
  if (!t || !AsOwn<VideoEnumeratorObject>(enumerator, backend_) || d.viewDimension != VPOV_DIMENSION_TEXTURE2D ||
      d.mipSlice != 0 || !(t->Desc().bindFlags & BIND_RENDER_TARGET) ||
      !(VideoFormatSupport(t->Desc().format) & VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT))
    return E_INVALIDARG;
  *out = std::make_shared<VideoOutputViewObject>(std::move(t));
  return S_OK;
}

// ---- immediate context ----

void ContextFrontEnd::CopyResource(Resource* dst, Resource* src) {
  std::lock_guard<std::mutex> lock(mutex_);
  // These calls return void, so a lost device, null arguments or dst == src make them return
  // without doing anything.
  if (FAILED(DeviceState()) || !dst || !src || dst == src) return;
  // Textures copy only to textures of the same shape, and buffers only to buffers of equal
  // byteWidth; mixed kinds or a foreign resource are ignored.
  if (auto* d = AsOwn<BackendTexture>(dst, backend_)) {
    auto* s = AsOwn<BackendTexture>(src, backend_);
    if (s && SameShape(s->Desc(), d->Desc())) CopyTexture(*d, *s);
  } else if (auto* db = AsOwn<BackendBuffer>(dst, backend_)) {
    auto* sb = AsOwn<BackendBuffer>(src, backend_);
    if (sb && sb->Desc().byteWidth == db->Desc().byteWidth) CopyBuffer(*db, *sb);
  }
}

void ContextFrontEnd::UpdateSubresource(Resource* dst, uint32_t subresource, const void* data, uint32_t rowPitch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (FAILED(DeviceState()) || !dst || !data || subresource != 0) return;
  if (auto* t = AsOwn<BackendTexture>(dst, backend_)) {
    // Resources without default usage are skipped silently; they are written through Map instead.
    if (t->Desc().usage == USAGE_DEFAULT) UpdateTexture(*t, data, rowPitch);
  } else if (auto* b = AsOwn<BackendBuffer>(dst, backend_)) {
    if (b->Desc().usage == USAGE_DEFAULT) UpdateBuffer(*b, data);
  }
}

HRESULT ContextFrontEnd::Map(Resource* resource, uint32_t subresource, MapType type, uint32_t,
                             MappedSubresource* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // out is zeroed first, so every refused map hands back an empty mapping.
  if (!out) return E_POINTER;
  *out = {};
  if (!resource || subresource != 0) return E_INVALIDARG;
  if (auto* t = AsOwn<BackendTexture>(resource, backend_)) {
    if (!MapAllowed(t->Desc().usage, t->Desc().cpuAccessFlags, type)) return E_INVALIDARG;
    // A second Map before Unmap is refused; mapped is set only on success, so a failed map can be
    // retried.
    if (t->mapped) return DXGI_ERROR_INVALID_CALL;
    HRESULT hr = MapTexture(*t, type, out);
    t->mapped = SUCCEEDED(hr);
    return hr;
  }
  if (auto* b = AsOwn<BackendBuffer>(resource, backend_)) {
    if (!MapAllowed(b->Desc().usage, b->Desc().cpuAccessFlags, type)) return E_INVALIDARG;
    if (b->mapped) return DXGI_ERROR_INVALID_CALL;
    HRESULT hr = MapBuffer(*b, type, out);
    b->mapped = SUCCEEDED(hr);
    return hr;
  }
  return E_INVALIDARG;
}

void ContextFrontEnd::Unmap(Resource* resource, uint32_t subresource) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (subresource != 0) return;
  // The texture hook runs only for a texture that was mapped, once per successful Map; a buffer
  // just has its flag cleared, with no hook.
  if (auto* t = AsOwn<BackendTexture>(resource, backend_); t && t->mapped) {
    t->mapped = false;
    TextureUnmapped(*t);
  }
  if (auto* b = AsOwn<BackendBuffer>(resource, backend_)) b->mapped = false;
}

HRESULT ContextFrontEnd::QueryVideoContext(Ref<VideoContext>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (!video_) return E_NOINTERFACE;
  *out = Ref<VideoContext>(shared_from_this(), static_cast<VideoContext*>(this));
  return S_OK;
}

void ContextFrontEnd::VideoProcessorSetOutputColorSpace(VideoProcessor* processor,
                                                        const VideoProcessorColorSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The space is stored on the processor and read only by VideoProcessorBlt, so it must be set
  // before the blit; foreign processors are ignored.
  if (auto* p = AsOwn<VideoProcessorObject>(processor, backend_)) p->output = space;
}

void ContextFrontEnd::VideoProcessorSetStreamColorSpace(VideoProcessor* processor, uint32_t stream,
                                                        const VideoProcessorColorSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only stream 0 is stored, matching the single stream that Blt accepts.
  if (auto* p = AsOwn<VideoProcessorObject>(processor, backend_); p && stream == 0) p->stream0 = space;
}

HRESULT ContextFrontEnd::VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* view,
                                           uint32_t outputFrame, uint32_t streamCount,
                                           const VideoProcessorStream* streams) {
  std::lock_guard<std::mutex> lock(mutex_);
  HRESULT hr = DeviceState();
  if (FAILED(hr)) return hr;
  auto* p = AsOwn<VideoProcessorObject>(processor, backend_);
  auto* ov = AsOwn<VideoOutputViewObject>(view, backend_);
  // Exactly one enabled stream and output frame 0 are accepted.
  if (!p || !ov || outputFrame != 0 || streamCount != 1 || !streams || !streams[0].enable) return E_INVALIDARG;
  auto* iv = AsOwn<VideoInputViewObject>(streams[0].inputSurface, backend_);
  if (!iv) return E_INVALIDARG;
  VideoJob job;
  job.in = iv->texture.get();
  job.out = ov->texture.get();
  const TextureDesc& in = job.in->Desc();
  const TextureDesc& out = job.out->Desc();
  // Scaling is not needed by the program: sizes must match.
  if (in.width != out.width || in.height != out.height) return E_NOTIMPL;
  // The format pair picks the operation. YUV to RGB converts from the stream-0 space to the output
  // space, while RGB to NV12 builds the conversion from the output space to the stream-0 space.
  if (IsYuvFormat(in.format) && IsRgbFormat(out.format)) {
    job.op = VideoOp::kYuvToRgb;
    job.conversion = MakeConversion(p->stream0, p->output);
  } else if (IsRgbFormat(in.format) && out.format == FORMAT_NV12) {
    job.op = VideoOp::kRgbToNv12;
    job.conversion = MakeConversion(p->output, p->stream0);
    // The packing flag is set only for RGB inputs other than R8G8B8A8_UNORM whose space pair
    // passes IsBt709StudioToFull.
    job.packBt709 = in.format != FORMAT_R8G8B8A8_UNORM && IsBt709StudioToFull(p->output, p->stream0);
  } else if (IsRgbFormat(in.format) && IsRgbFormat(out.format)) {
    // RGB to RGB leaves the conversion at its default.
    job.op = VideoOp::kRgbToRgb;
  } else {
    // Every other pair, such as YUV to YUV or RGB to a YUV format other than NV12, is unsupported.
    return E_NOTIMPL;
  }
  // The backend runs the job while mutex_ is still held.
  return RunVideoJob(job);
}

}  // namespace gfx
