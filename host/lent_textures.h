// A few dynamic BGRA textures whose mappings the camera reader's JPEG
// decoder writes frames into, so that a decoded frame becomes the frame
// texture without a copy. The reader's threads borrow the mappings (Lend,
// Return); the camera source's thread maps and unmaps (Refill, Take), since
// only it uses the device context for the camera.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "gpu/input_views.h"
#include "platform/capture/capture.h"
#include "platform/gfx/gfx.h"

namespace scene {

class LentTextures final : public capture::ICaptureFrameMemory {
 public:
  // No more textures than the GPU stages keep input views for, so that
  // taking turns costs them no view per frame.
  static constexpr size_t kCount = gpu::kInputViewsKept;

  LentTextures(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context);
  ~LentTextures() override;

  // Camera thread, between frames: maps again the textures that are back
  // from the reader and no longer the current frame. Textures are made only
  // when the decoder found none free for frames of the size the reader
  // delivers (those of another size are let go once back), so a camera
  // whose frames are not decoded here, or are scaled after decoding, costs
  // none.
  void Refill();
  // Camera thread, for each frame the reader delivers (a BGRA frame of
  // width x height at memory): the texture that holds it, unmapped so that
  // it can be drawn from, which is the current frame until the next Take;
  // null when memory is none of the textures'.
  gfx::Ref<gfx::Texture2D> Take(const uint8_t* memory, uint32_t width, uint32_t height);

  uint8_t* Lend(uint32_t width, uint32_t height, uint32_t pitch) override;
  void Return(uint8_t* memory) override;

 private:
  struct Slot {
    gfx::Ref<gfx::Texture2D> texture;
    uint8_t* memory = nullptr;  // its last mapping
    uint32_t pitch = 0;
    bool mapped = false;
    bool lent = false;
  };

  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  std::mutex mutex_;
  std::vector<Slot> slots_;  // kCount, made once
  const gfx::Texture2D* current_ = nullptr;
  uint32_t wantedWidth_ = 0;  // of the frames the decoder found no texture for
  uint32_t wantedHeight_ = 0;
  uint32_t deliveredWidth_ = 0;  // of the frames the reader delivers
  uint32_t deliveredHeight_ = 0;
};

}  // namespace scene
