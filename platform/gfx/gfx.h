// The GPU layer: the Direct3D 11 operations the program's components call,
// under our own names, with one interface and a backend chosen at device
// creation (CPU software device now; Vulkan beside it). Results are
// HRESULT-style codes so that the components' " hr=0x%08X" texts hold.
//
// Objects are reference-counted with std::shared_ptr (Ref): whoever holds a
// Ref keeps the object alive, as a COM reference would. Views keep their
// texture alive; the immediate context keeps what is bound to it alive.
// Calls that bind or pass an object take a plain pointer to an object made
// by the same device (objects of another device are refused or ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hresult.h"

namespace gfx {

template <class T>
using Ref = std::shared_ptr<T>;

// DXGI format numbers: the program passes and prints them as plain numbers.
enum Format : uint32_t {
  FORMAT_UNKNOWN = 0,
  FORMAT_R8G8B8A8_UNORM = 28,
  FORMAT_B8G8R8A8_UNORM = 87,
  FORMAT_B8G8R8X8_UNORM = 88,
  FORMAT_NV12 = 103,
  FORMAT_YUY2 = 107,
};

enum Usage : uint32_t {
  USAGE_DEFAULT = 0,
  USAGE_DYNAMIC = 2,  // CPU writes with Map(MAP_WRITE_DISCARD)
  USAGE_STAGING = 3,  // CPU reads (or writes) with Map; never bound
};

enum BindFlag : uint32_t {
  BIND_CONSTANT_BUFFER = 0x4,
  BIND_SHADER_RESOURCE = 0x8,
  BIND_RENDER_TARGET = 0x20,
};

enum CpuAccessFlag : uint32_t {
  CPU_ACCESS_WRITE = 0x10000,
  CPU_ACCESS_READ = 0x20000,
};

enum MapType : uint32_t {
  MAP_READ = 1,
  MAP_WRITE = 2,
  MAP_READ_WRITE = 3,
  MAP_WRITE_DISCARD = 4,
};

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mipLevels = 1;   // only 1 is supported
  uint32_t arraySize = 1;   // only 1 is supported
  Format format = FORMAT_UNKNOWN;
  uint32_t sampleCount = 1; // only 1 is supported
  Usage usage = USAGE_DEFAULT;
  uint32_t bindFlags = 0;      // BindFlag bits
  uint32_t cpuAccessFlags = 0; // CpuAccessFlag bits
};

struct BufferDesc {
  uint32_t byteWidth = 0;
  Usage usage = USAGE_DEFAULT;
  uint32_t bindFlags = 0;
  uint32_t cpuAccessFlags = 0;
};

// Initial contents. For NV12 the interleaved chroma plane follows the luma
// plane at data + rowPitch * height, as in a mapping.
struct SubresourceData {
  const void* data = nullptr;
  uint32_t rowPitch = 0;
};

// What Map hands out. For NV12 the chroma plane begins at data + rowPitch *
// height (the texture's height), rows rowPitch apart like the luma rows.
struct MappedSubresource {
  void* data = nullptr;
  uint32_t rowPitch = 0;
  uint32_t depthPitch = 0;  // bytes of the whole mapping
};

enum Filter : uint32_t {
  FILTER_MIN_MAG_MIP_POINT = 0,
  FILTER_MIN_MAG_MIP_LINEAR = 0x15,
};

enum TextureAddressMode : uint32_t {
  TEXTURE_ADDRESS_WRAP = 1,
  TEXTURE_ADDRESS_MIRROR = 2,
  TEXTURE_ADDRESS_CLAMP = 3,
  TEXTURE_ADDRESS_BORDER = 4,
};

struct SamplerDesc {
  Filter filter = FILTER_MIN_MAG_MIP_LINEAR;
  TextureAddressMode addressU = TEXTURE_ADDRESS_CLAMP;
  TextureAddressMode addressV = TEXTURE_ADDRESS_CLAMP;
  TextureAddressMode addressW = TEXTURE_ADDRESS_CLAMP;
  float mipLodBias = 0;
  uint32_t maxAnisotropy = 0;
  uint32_t comparisonFunc = 0;
  float borderColor[4] = {0, 0, 0, 0};
  float minLod = 0;
  float maxLod = 3.402823466e+38f;
};

enum FillMode : uint32_t { FILL_WIREFRAME = 2, FILL_SOLID = 3 };
enum CullMode : uint32_t { CULL_NONE = 1, CULL_FRONT = 2, CULL_BACK = 3 };

struct RasterizerDesc {
  FillMode fillMode = FILL_SOLID;
  CullMode cullMode = CULL_NONE;
  bool frontCounterClockwise = false;
  int32_t depthBias = 0;
  float depthBiasClamp = 0;
  float slopeScaledDepthBias = 0;
  bool depthClipEnable = false;
  bool scissorEnable = false;
  bool multisampleEnable = false;
  bool antialiasedLineEnable = false;
};

constexpr uint8_t kColorWriteAll = 0xF;

struct RenderTargetBlendDesc {
  bool blendEnable = false;  // blending itself is not supported: must be false
  uint8_t renderTargetWriteMask = kColorWriteAll;
};

struct BlendDesc {
  bool alphaToCoverageEnable = false;
  bool independentBlendEnable = false;
  RenderTargetBlendDesc renderTarget[8];
};

enum PrimitiveTopology : uint32_t {
  PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
};

struct Viewport {
  float topLeftX = 0;
  float topLeftY = 0;
  float width = 0;
  float height = 0;
  float minDepth = 0;
  float maxDepth = 1;
};

// ---- objects -------------------------------------------------------------

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
};

class Resource : public Object {};

class Texture2D : public Resource {
 public:
  const TextureDesc& Desc() const { return desc_; }

 protected:
  explicit Texture2D(const TextureDesc& desc) : desc_(desc) {}
  TextureDesc desc_;
};

class Buffer : public Resource {
 public:
  const BufferDesc& Desc() const { return desc_; }

 protected:
  explicit Buffer(const BufferDesc& desc) : desc_(desc) {}
  BufferDesc desc_;
};

class ShaderResourceView : public Object {};
class RenderTargetView : public Object {};
class SamplerState : public Object {};
class RasterizerState : public Object {};
class BlendState : public Object {};
class VertexShader : public Object {};
class PixelShader : public Object {};

// ---- video processor -----------------------------------------------------

enum VideoFrameFormat : uint32_t { VIDEO_FRAME_FORMAT_PROGRESSIVE = 0 };
enum VideoUsage : uint32_t { VIDEO_USAGE_PLAYBACK_NORMAL = 0 };

enum VideoProcessorFormatSupport : uint32_t {
  VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT = 1,
  VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT = 2,
};

struct Rational {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

struct VideoProcessorContentDesc {
  VideoFrameFormat inputFrameFormat = VIDEO_FRAME_FORMAT_PROGRESSIVE;
  Rational inputFrameRate;
  uint32_t inputWidth = 0;
  uint32_t inputHeight = 0;
  Rational outputFrameRate;
  uint32_t outputWidth = 0;
  uint32_t outputHeight = 0;
  VideoUsage usage = VIDEO_USAGE_PLAYBACK_NORMAL;
};

// Same bit layout as the platform's 32-bit colour-space word: BT.709 with
// nominal range 0-255 is 0x24, with 16-235 is 0x14.
struct VideoProcessorColorSpace {
  uint32_t usage : 1 = 0;         // 0 playback, 1 processing
  uint32_t rgbRange : 1 = 0;      // 0 full 0-255, 1 limited 16-235
  uint32_t yCbCrMatrix : 1 = 0;   // 0 BT.601, 1 BT.709
  uint32_t yCbCrXvYCC : 1 = 0;    // 0 conventional YCbCr
  uint32_t nominalRange : 2 = 0;  // 0 undefined, 1 16-235, 2 0-255
  uint32_t reserved : 26 = 0;
};

enum VpivDimension : uint32_t { VPIV_DIMENSION_TEXTURE2D = 1 };
enum VpovDimension : uint32_t { VPOV_DIMENSION_TEXTURE2D = 1 };

struct VideoProcessorInputViewDesc {
  uint32_t fourCC = 0;
  VpivDimension viewDimension = VPIV_DIMENSION_TEXTURE2D;
  uint32_t mipSlice = 0;
  uint32_t arraySlice = 0;
};

struct VideoProcessorOutputViewDesc {
  VpovDimension viewDimension = VPOV_DIMENSION_TEXTURE2D;
  uint32_t mipSlice = 0;
};

class VideoProcessorEnumerator : public Object {
 public:
  // flags receives VideoProcessorFormatSupport bits (0 for an unknown format).
  virtual HRESULT CheckVideoProcessorFormat(Format format, uint32_t* flags) = 0;
};

class VideoProcessor : public Object {};
class VideoProcessorInputView : public Object {};
class VideoProcessorOutputView : public Object {};

struct VideoProcessorStream {
  bool enable = false;
  uint32_t outputIndex = 0;
  uint32_t inputFrameOrField = 0;
  uint32_t pastFrames = 0;
  uint32_t futureFrames = 0;
  VideoProcessorInputView* inputSurface = nullptr;
};

// Obtained from a Device with QueryVideoDevice.
class VideoDevice {
 public:
  virtual HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                                 Ref<VideoProcessorEnumerator>* out) = 0;
  virtual HRESULT CreateVideoProcessor(VideoProcessorEnumerator* enumerator,
                                       uint32_t rateConversionIndex,
                                       Ref<VideoProcessor>* out) = 0;
  virtual HRESULT CreateVideoProcessorInputView(Texture2D* texture,
                                                VideoProcessorEnumerator* enumerator,
                                                const VideoProcessorInputViewDesc& desc,
                                                Ref<VideoProcessorInputView>* out) = 0;
  virtual HRESULT CreateVideoProcessorOutputView(Texture2D* texture,
                                                 VideoProcessorEnumerator* enumerator,
                                                 const VideoProcessorOutputViewDesc& desc,
                                                 Ref<VideoProcessorOutputView>* out) = 0;

 protected:
  ~VideoDevice() = default;
};

// Obtained from a DeviceContext with QueryVideoContext; its work is ordered
// with the context's other work.
class VideoContext {
 public:
  virtual void VideoProcessorSetOutputColorSpace(VideoProcessor* processor,
                                                 const VideoProcessorColorSpace& space) = 0;
  virtual void VideoProcessorSetStreamColorSpace(VideoProcessor* processor, uint32_t stream,
                                                 const VideoProcessorColorSpace& space) = 0;
  // Converts the stream's whole input to the whole output (equal sizes).
  virtual HRESULT VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* view,
                                    uint32_t outputFrame, uint32_t streamCount,
                                    const VideoProcessorStream* streams) = 0;

 protected:
  ~VideoContext() = default;
};

// ---- device and immediate context ----------------------------------------

enum class Backend { kCpu, kVulkan };

class Device : public Object {
 public:
  virtual Backend GetBackend() const = 0;
  // For the start-up line that says which device is used.
  virtual std::string Name() const = 0;

  virtual HRESULT CreateTexture2D(const TextureDesc& desc, const SubresourceData* initial,
                                  Ref<Texture2D>* out) = 0;
  virtual HRESULT CreateBuffer(const BufferDesc& desc, const SubresourceData* initial,
                               Ref<Buffer>* out) = 0;
  // Views with the default description: the whole texture in its own format.
  virtual HRESULT CreateShaderResourceView(Texture2D* texture, Ref<ShaderResourceView>* out) = 0;
  virtual HRESULT CreateRenderTargetView(Texture2D* texture, Ref<RenderTargetView>* out) = 0;
  virtual HRESULT CreateSamplerState(const SamplerDesc& desc, Ref<SamplerState>* out) = 0;
  virtual HRESULT CreateRasterizerState(const RasterizerDesc& desc, Ref<RasterizerState>* out) = 0;
  virtual HRESULT CreateBlendState(const BlendDesc& desc, Ref<BlendState>* out) = 0;
  // code is SPIR-V from CompileHlsl (see compiler.h).
  virtual HRESULT CreateVertexShader(const void* code, size_t size, Ref<VertexShader>* out) = 0;
  virtual HRESULT CreatePixelShader(const void* code, size_t size, Ref<PixelShader>* out) = 0;

  // E_NOINTERFACE when the device has no video processor.
  virtual HRESULT QueryVideoDevice(Ref<VideoDevice>* out) = 0;
};

// The immediate context. Its calls are serialised by a lock of its own, so
// that a camera thread may upload while the frame loop draws (the platform's
// multithread protection).
class DeviceContext : public Object {
 public:
  virtual void IASetPrimitiveTopology(PrimitiveTopology topology) = 0;
  virtual void VSSetShader(VertexShader* shader) = 0;
  virtual void VSSetConstantBuffers(uint32_t startSlot, uint32_t count, Buffer* const* buffers) = 0;
  virtual void PSSetShader(PixelShader* shader) = 0;
  virtual void PSSetShaderResources(uint32_t startSlot, uint32_t count,
                                    ShaderResourceView* const* views) = 0;
  virtual void PSSetSamplers(uint32_t startSlot, uint32_t count, SamplerState* const* samplers) = 0;
  virtual void PSSetConstantBuffers(uint32_t startSlot, uint32_t count, Buffer* const* buffers) = 0;
  virtual void RSSetState(RasterizerState* state) = 0;
  virtual void RSSetViewports(uint32_t count, const Viewport* viewports) = 0;
  // blendFactor may be null; blending itself is off in every blend state.
  virtual void OMSetBlendState(BlendState* state, const float* blendFactor, uint32_t sampleMask) = 0;
  virtual void OMSetRenderTargets(uint32_t count, RenderTargetView* const* views) = 0;

  // Draws vertexCount vertices (a triangle list) with the bound state: on
  // the CPU backend the full-screen triangle of three vertices.
  virtual void Draw(uint32_t vertexCount, uint32_t startVertex) = 0;

  // Whole-resource copy between resources of equal size and format; other
  // pairs are ignored, as on the platform.
  virtual void CopyResource(Resource* dst, Resource* src) = 0;
  // Replaces the contents of a default-usage texture or buffer from CPU
  // memory (rowPitch as in SubresourceData; for NV12 the chroma rows follow
  // at data + rowPitch * height).
  virtual void UpdateSubresource(Resource* dst, uint32_t subresource, const void* data,
                                 uint32_t rowPitch) = 0;
  // Staging textures: MAP_READ / MAP_WRITE / MAP_READ_WRITE as their CPU
  // access allows; a read waits until the device's earlier work is done.
  // Dynamic textures and buffers: MAP_WRITE_DISCARD.
  virtual HRESULT Map(Resource* resource, uint32_t subresource, MapType type, uint32_t flags,
                      MappedSubresource* out) = 0;
  virtual void Unmap(Resource* resource, uint32_t subresource) = 0;
  virtual void Flush() = 0;

  // E_NOINTERFACE when the device has no video processor.
  virtual HRESULT QueryVideoContext(Ref<VideoContext>* out) = 0;
};

struct DeviceOptions {
  // CPU backend: threads that run draws and conversions; 0 = one per
  // hardware thread. Benchmarks set 1 to time a single thread.
  uint32_t threads = 0;
  // false makes a device without video processor (QueryVideo* fail), as a
  // driver without video support would be.
  bool videoSupport = true;
};

// Chooses the backend as the environment switch BEAUTY_GPU says: "cpu" or
// "vulkan" force one; otherwise a hardware Vulkan device when one is present,
// else the CPU backend. On failure returns the code and, when error is
// given, a text saying why.
HRESULT CreateDevice(const DeviceOptions& options, Ref<Device>* device, Ref<DeviceContext>* context,
                     std::string* error = nullptr);

// Bytes per texel of a packed format (4 for the RGB formats, 2 for YUY2),
// 1 for NV12's luma plane, 0 for an unknown format.
uint32_t BytesPerTexel(Format format);

}  // namespace gfx
