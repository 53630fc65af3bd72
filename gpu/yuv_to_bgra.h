// YuvToBgra: a camera frame in NV12 or YUY2 (BT.709, studio range) to a
// full-range BGRA texture, on the device's video processor. Caches the
// processor for one size and format and the input view for one texture.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gpu {

class YuvToBgra {
 public:
  // Keeps device and context, obtains the video interfaces and builds the
  // processor for w x h frames of the DXGI format number `format`.
  bool Init(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context,
            uint32_t w, uint32_t h, gfx::Format format);
  // The caller passes the texture's own size and format. The result belongs
  // to the converter and is overwritten by the next Convert. Null on failure
  // (ErrorText says why; a null texture gives null without a text).
  gfx::Texture2D* Convert(gfx::Texture2D* texture, uint32_t w, uint32_t h, gfx::Format format);
  // The last failure's text; a success does not clear it.
  const char* ErrorText() const { return errorText_; }

 private:
  bool CreateProcessor(uint32_t w, uint32_t h, gfx::Format format);

  // Declared in the order of creation, so that they are released in reverse.
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  gfx::Ref<gfx::VideoDevice> videoDevice_;
  gfx::Ref<gfx::VideoContext> videoContext_;
  gfx::Ref<gfx::VideoProcessorEnumerator> enumerator_;
  gfx::Ref<gfx::VideoProcessor> processor_;
  gfx::Ref<gfx::Texture2D> outputTexture_;
  gfx::Ref<gfx::VideoProcessorOutputView> outputView_;
  gfx::Ref<gfx::VideoProcessorInputView> inputView_;
  const gfx::Texture2D* inputIdentity_ = nullptr;  // identity only, no reference
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  gfx::Format inputFormat_ = gfx::FORMAT_UNKNOWN;
  const char* errorText_ = "";
};

}  // namespace gpu
