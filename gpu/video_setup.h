// Settings shared by the two colour converters.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gpu {

// Progressive frames, no frame-rate conversion, input and output w x h.
inline gfx::VideoProcessorContentDesc VideoContentDesc(uint32_t w, uint32_t h) {
  gfx::VideoProcessorContentDesc d;
  d.inputFrameFormat = gfx::VIDEO_FRAME_FORMAT_PROGRESSIVE;
  d.inputFrameRate = {0, 0};
  d.inputWidth = w;
  d.inputHeight = h;
  d.outputFrameRate = {0, 0};
  d.outputWidth = w;
  d.outputHeight = h;
  d.usage = gfx::VIDEO_USAGE_PLAYBACK_NORMAL;
  return d;
}

// Whether the processor takes format as input (or output), per the support
// bit asked for.
inline bool SupportsFormat(gfx::VideoProcessorEnumerator& enumerator, gfx::Format format,
                           gfx::VideoProcessorFormatSupport use) {
  uint32_t flags = 0;
  return SUCCEEDED(enumerator.CheckVideoProcessorFormat(format, &flags)) && (flags & use) != 0;
}

// The enumerator for w x h and a processor on it, once the enumerator says
// the processor takes `in` and gives `out`; false with the failed step's text
// in *error (inText / outText for the two formats).
inline bool CreateVideoProcessorFor(gfx::VideoDevice& videoDevice, uint32_t w, uint32_t h, gfx::Format in,
                                    const char* inText, gfx::Format out, const char* outText,
                                    gfx::Ref<gfx::VideoProcessorEnumerator>* enumerator,
                                    gfx::Ref<gfx::VideoProcessor>* processor, const char** error) {
  if (FAILED(videoDevice.CreateVideoProcessorEnumerator(VideoContentDesc(w, h), enumerator))) {
    *error = "枚举视频处理器失败";
    return false;
  }
  if (!SupportsFormat(**enumerator, in, gfx::VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT)) {
    *error = inText;
    return false;
  }
  if (!SupportsFormat(**enumerator, out, gfx::VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
    *error = outText;
    return false;
  }
  if (FAILED(videoDevice.CreateVideoProcessor(enumerator->get(), 0, processor))) {
    *error = "创建视频处理器失败";
    return false;
  }
  return true;
}

constexpr uint32_t kNominalRangeStudio = 1;  // 16-235
constexpr uint32_t kNominalRangeFull = 2;    // 0-255

// Playback usage, full-range RGB, BT.709 matrix, conventional YCbCr.
inline gfx::VideoProcessorColorSpace Bt709ColorSpace(uint32_t nominalRange) {
  gfx::VideoProcessorColorSpace s;
  s.usage = 0;
  s.rgbRange = 0;
  s.yCbCrMatrix = 1;
  s.yCbCrXvYCC = 0;
  s.nominalRange = nominalRange;
  return s;
}

// An enabled stream reading the whole input view, output frame 0.
inline gfx::VideoProcessorStream SingleStream(gfx::VideoProcessorInputView* view) {
  gfx::VideoProcessorStream s;
  s.enable = true;
  s.outputIndex = 0;
  s.inputFrameOrField = 0;
  s.pastFrames = 0;
  s.futureFrames = 0;
  s.inputSurface = view;
  return s;
}

}  // namespace gpu
