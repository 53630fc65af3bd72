// BgraToNv12: a full-range BGRA texture to an NV12 texture (BT.709, studio
// range) on the device's video processor, and PackNv12Cpu, the CPU packing
// used when the video processor cannot do it.
#pragma once

#include <cstdint>

#include "gpu/input_views.h"
#include "platform/gfx/gfx.h"

namespace gpu {

class BgraToNv12 {
 public:
  // Like YuvToBgra::Init; the processor is built at once only when w and h
  // are both non-zero, otherwise the first Convert builds it.
  bool Init(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context,
            uint32_t w, uint32_t h);
  // The size comes from the texture's description (even width and height).
  // The result belongs to the converter and is overwritten by the next
  // Convert; copy it (or queue the copy) before converting again.
  gfx::Texture2D* Convert(gfx::Texture2D* texture);
  const char* ErrorText() const { return errorText_; }

 private:
  bool CreateProcessor(uint32_t w, uint32_t h);

  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  gfx::Ref<gfx::VideoDevice> videoDevice_;
  gfx::Ref<gfx::VideoContext> videoContext_;
  gfx::Ref<gfx::VideoProcessorEnumerator> enumerator_;
  gfx::Ref<gfx::VideoProcessor> processor_;
  gfx::Ref<gfx::Texture2D> outputTexture_;
  gfx::Ref<gfx::VideoProcessorOutputView> outputView_;
  InputViews<gfx::VideoProcessorInputView> inputViews_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  const char* errorText_ = "";
};

// Packs BGRA rows (B, G, R, ignored alpha; rows `pitch` bytes apart) into a
// tight NV12 frame: w * h luma bytes, then w * h / 2 bytes of Cb, Cr pairs.
// BT.709, studio range, chroma from the mean of each 2x2 block, all in
// 32-bit float; w and h even. Runs the fastest kernel the processor has;
// every kernel gives the same bytes as PackNv12CpuScalar.
void PackNv12Cpu(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst);

// The reference: the formula one pixel at a time.
void PackNv12CpuScalar(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst);

}  // namespace gpu
