/*
 * Converts YUV camera textures to BGRA on the device's video processor. Init stores the device and
 * context, queries the video device and video context from them, then hands off to
 * CreateProcessor. CreateProcessor drops every cached object and rebuilds the enumerator,
 * processor, output texture and output view for one size and format, with a studio-range BT.709
 * input stream and full-range BT.709 output. Convert rebuilds through CreateProcessor whenever the
 * frame's size or format differs from the cached one. It recreates the input view only when a
 * different texture pointer arrives, and blits into the single output texture. Init must run
 * before Convert.
 */
#include "gpu/yuv_to_bgra.h"

#include "gpu/video_setup.h"

namespace gpu {

using namespace gfx;

bool YuvToBgra::Init(const Ref<Device>& device, const Ref<DeviceContext>& context, uint32_t w,
                     uint32_t h, Format format) {
  device_ = device;
  context_ = context;
  if (!device_ || !context_) {
    errorText_ = "设备为空";
    return false;
  }
  // Cleared first so that a failed query leaves null interfaces, which Convert checks before it
  // does any work.
  videoDevice_.reset();
  videoContext_.reset();
  if (FAILED(device_->QueryVideoDevice(&videoDevice_)) ||
      FAILED(context_->QueryVideoContext(&videoContext_))) {
    errorText_ = "设备不支持视频加速（VIDEO_SUPPORT 未开）";
    return false;
  }
  return CreateProcessor(w, h, format);
}

bool YuvToBgra::CreateProcessor(uint32_t w, uint32_t h, Format format) {
  // The previous set is dropped and the cached size and format are reset before rebuilding. A
  // failure part-way therefore leaves width_, height_ and inputFormat_ unset, and the next Convert
  // with the same frame rebuilds again instead of using a half-built set. The input view is
  // dropped too, because it was created against the old enumerator.
  inputView_.reset();
  outputView_.reset();
  outputTexture_.reset();
  processor_.reset();
  enumerator_.reset();
  inputIdentity_ = nullptr;
  width_ = height_ = 0;
  inputFormat_ = FORMAT_UNKNOWN;

  const char* error = nullptr;
  // Fills enumerator_ and processor_ for w x h frames of this format with BGRA output; the two
  // texts are what it reports when the input or the output format is refused.
  if (!CreateVideoProcessorFor(*videoDevice_, w, h, format, "该输入格式不被视频处理器支持",
                               FORMAT_B8G8R8A8_UNORM, "BGRA 输出不被支持", &enumerator_, &processor_, &error)) {
    errorText_ = error;
    return false;
  }
  TextureDesc td;
  td.width = w;
  td.height = h;
  td.format = FORMAT_B8G8R8A8_UNORM;
  // The render-target binding lets the processor write through the output view; the
  // shader-resource binding lets later stages read the result.
  td.bindFlags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
  if (FAILED(device_->CreateTexture2D(td, nullptr, &outputTexture_))) {
    errorText_ = "创建 BGRA 输出纹理失败";
    return false;
  }
  VideoProcessorOutputViewDesc ovd;
  ovd.viewDimension = VPOV_DIMENSION_TEXTURE2D;
  ovd.mipSlice = 0;
  if (FAILED(videoDevice_->CreateVideoProcessorOutputView(outputTexture_.get(), enumerator_.get(),
                                                          ovd, &outputView_))) {
    errorText_ = "创建输出视图失败";
    return false;
  }
  // Studio range on stream 0 and full range on the output make the blit expand 16..235 luma to
  // 0..255 while converting.
  videoContext_->VideoProcessorSetOutputColorSpace(processor_.get(), Bt709ColorSpace(kNominalRangeFull));
  videoContext_->VideoProcessorSetStreamColorSpace(processor_.get(), 0,
                                                   Bt709ColorSpace(kNominalRangeStudio));
  // Set only after every step succeeded; Convert compares against these to decide whether to
  // rebuild.
  width_ = w;
  height_ = h;
  inputFormat_ = format;
  return true;
}

Texture2D* YuvToBgra::Convert(Texture2D* texture, uint32_t w, uint32_t h, Format format) {
  if (!texture) return nullptr;
  if (!device_) {
    errorText_ = "未调用 Init";
    return nullptr;
  }
  // Init could not obtain the video interfaces: its text stays.
  if (!videoDevice_ || !videoContext_) return nullptr;
  // Example: a switch from 1920x1080 NV12 to 1280x720 makes w differ from width_, so everything is
  // rebuilt before this frame. The same size and format reuse the processor.
  if (!processor_ || w != width_ || h != height_ || format != inputFormat_) {
    if (!CreateProcessor(w, h, format)) return nullptr;
  }
  // The input view is cached by texture pointer only, so a camera that cycles through several
  // textures recreates the view each time the pointer changes.
  if (texture != inputIdentity_) {
    inputView_.reset();
    VideoProcessorInputViewDesc ivd;
    ivd.fourCC = 0;
    ivd.viewDimension = VPIV_DIMENSION_TEXTURE2D;
    ivd.mipSlice = 0;
    ivd.arraySlice = 0;
    if (FAILED(videoDevice_->CreateVideoProcessorInputView(texture, enumerator_.get(), ivd,
                                                          &inputView_))) {
      // Cleared so the next call retries the view even for the same texture.
      inputIdentity_ = nullptr;
      errorText_ = "创建输入视图失败";
      return nullptr;
    }
    inputIdentity_ = texture;
  }
  VideoProcessorStream stream = SingleStream(inputView_.get());
  // One stream at output frame 0; the output view writes into outputTexture_, which is what
  // Convert returns.
  if (FAILED(videoContext_->VideoProcessorBlt(processor_.get(), outputView_.get(), 0, 1, &stream))) {
    errorText_ = "VideoProcessorBlt 失败";
    return nullptr;
  }
  return outputTexture_.get();
}

}  // namespace gpu
