/*
 * Converts a BGRA texture to NV12 on the device's video processor and hands back an output texture
 * the converter keeps. Init queries the video device and context. CreateProcessor builds the
 * enumerator, the processor, an NV12 render target and its output view. Convert rebuilds these
 * whenever the texture size changes, gets an input view per source texture from inputViews_, and
 * blits. Failures set errorText_ and return false or null.
 */
#include "gpu/bgra_to_nv12.h"

#include "gpu/video_setup.h"
#include "platform/console.h"
#include "platform/env.h"

namespace gpu {

using namespace gfx;

namespace {
// Diagnostic lines for texture and view creation (never per frame).
bool ProbeOn() { return platform::EnvExists("BEAUTY_PROBE"); }
}  // namespace

bool BgraToNv12::Init(const Ref<Device>& device, const Ref<DeviceContext>& context, uint32_t w,
                      uint32_t h) {
  device_ = device;
  context_ = context;
  if (!device_ || !context_) {
    errorText_ = "设备为空";
    return false;
  }
  // These are released first, so a failed query leaves them null and Convert then returns null
  // without setting a message.
  videoDevice_.reset();
  videoContext_.reset();
  if (FAILED(device_->QueryVideoDevice(&videoDevice_)) ||
      FAILED(context_->QueryVideoContext(&videoContext_))) {
    errorText_ = "设备不支持视频加速";
    return false;
  }
  // A zero size defers building to the first Convert, which takes the size from the texture.
  if (w == 0 || h == 0) return true;
  return CreateProcessor(w, h);
}

bool BgraToNv12::CreateProcessor(uint32_t w, uint32_t h) {
  // Everything made for the old size is dropped, including cached input views made from the old
  // enumerator. width_ and height_ stay zero until success, so a later call rebuilds.
  inputViews_.Clear();
  outputView_.reset();
  outputTexture_.reset();
  processor_.reset();
  enumerator_.reset();
  width_ = height_ = 0;

  const char* error = nullptr;
  if (!CreateVideoProcessorFor(*videoDevice_, w, h, FORMAT_B8G8R8A8_UNORM, "BGRA 输入不被支持", FORMAT_NV12,
                               "NV12 输出不被支持", &enumerator_, &processor_, &error)) {
    errorText_ = error;
    return false;
  }
  TextureDesc td;
  td.width = w;
  td.height = h;
  td.format = FORMAT_NV12;
  td.bindFlags = BIND_RENDER_TARGET;
  HRESULT hr = device_->CreateTexture2D(td, nullptr, &outputTexture_);
  if (ProbeOn())
    platform::ConsolePrint("    [b2n] NV12 纹理 hr=0x%08X tex=%016llX\n", static_cast<unsigned>(hr),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(outputTexture_.get())));
  if (FAILED(hr)) {
    errorText_ = "创建 NV12 输出纹理失败";
    return false;
  }
  VideoProcessorOutputViewDesc ovd;
  ovd.viewDimension = VPOV_DIMENSION_TEXTURE2D;
  ovd.mipSlice = 0;
  if (FAILED(videoDevice_->CreateVideoProcessorOutputView(outputTexture_.get(), enumerator_.get(),
                                                          ovd, &outputView_))) {
    errorText_ = "创建 NV12 输出视图失败";
    return false;
  }
  // The input is read as full range and written as studio range, so the blit also compresses
  // levels.
  videoContext_->VideoProcessorSetStreamColorSpace(processor_.get(), 0,
                                                   Bt709ColorSpace(kNominalRangeFull));
  videoContext_->VideoProcessorSetOutputColorSpace(processor_.get(),
                                                   Bt709ColorSpace(kNominalRangeStudio));
  width_ = w;
  height_ = h;
  return true;
}

Texture2D* BgraToNv12::Convert(Texture2D* texture) {
  if (!texture) return nullptr;
  if (!device_) {
    errorText_ = "未调用 Init";
    return nullptr;
  }
  if (!videoDevice_ || !videoContext_) return nullptr;
  uint32_t w = texture->Desc().width, h = texture->Desc().height;
  // For example, after 1920x1080 frames, a 1280x720 texture rebuilds the processor, output texture
  // and views.
  if (!processor_ || w != width_ || h != height_) {
    if (!CreateProcessor(w, h)) return nullptr;
  }
  VideoProcessorInputView* input =
      inputViews_.Find(texture, [this](Texture2D* t, Ref<VideoProcessorInputView>* view) {
        VideoProcessorInputViewDesc ivd;
        ivd.fourCC = 0;
        ivd.viewDimension = VPIV_DIMENSION_TEXTURE2D;
        ivd.mipSlice = 0;
        ivd.arraySlice = 0;
        HRESULT hr = videoDevice_->CreateVideoProcessorInputView(t, enumerator_.get(), ivd, view);
        if (ProbeOn()) platform::ConsolePrint("    [b2n] 输入视图 hr=0x%08X\n", static_cast<unsigned>(hr));
        return SUCCEEDED(hr);
      });
  if (!input) {
    errorText_ = "创建 BGRA 输入视图失败";
    return nullptr;
  }
  // There is one stream into output frame 0, and the next Convert overwrites outputTexture_.
  VideoProcessorStream stream = SingleStream(input);
  if (FAILED(videoContext_->VideoProcessorBlt(processor_.get(), outputView_.get(), 0, 1, &stream))) {
    errorText_ = "VideoProcessorBlt(BGRA→NV12) 失败";
    return nullptr;
  }
  return outputTexture_.get();
}

}  // namespace gpu
