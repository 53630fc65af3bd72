/*
 * Keeps a fixed set of kCount slots, each a dynamic BGRA texture with its current mapping, and
 * guards all state with one mutex. The reader's decoder calls Lend to borrow a mapped slot of the
 * right size and pitch, and Return to give it back. When a frame arrives, the camera thread calls
 * Take, which unmaps the lent slot holding it and marks it current. The camera thread then calls
 * Refill, which maps free slots again and creates textures only once the size the decoder asked
 * for matches the size the reader delivers.
 */
#include "host/lent_textures.h"

#include <utility>

namespace scene {

LentTextures::LentTextures(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context)
    : device_(std::move(device)), context_(std::move(context)), slots_(kCount) {}

LentTextures::~LentTextures() {
  // Slots still mapped are unmapped before their textures are released.
  for (Slot& slot : slots_)
    if (slot.mapped) context_->Unmap(slot.texture.get(), 0);
}

void LentTextures::Refill() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t width = wantedWidth_, height = wantedHeight_;
  // Nothing is made until the decoder has asked for a size and the reader delivers frames of that
  // same size. For example, if the decoder asked for 64x48 but frames arrive scaled to 128x96, no
  // texture is created.
  if (width == 0 || height == 0 || width != deliveredWidth_ || height != deliveredHeight_) return;
  for (Slot& slot : slots_) {
    // Lent slots are still being written or held by the reader. The current texture holds the
    // frame now being drawn from.
    if (slot.lent || (slot.texture && slot.texture.get() == current_)) continue;
    // A texture of another size is dropped once it is back, and remade below at the wanted size.
    if (slot.texture && (slot.texture->Desc().width != width || slot.texture->Desc().height != height)) {
      if (slot.mapped) context_->Unmap(slot.texture.get(), 0);
      slot = Slot{};
    }
    if (!slot.texture) {
      gfx::TextureDesc desc;
      desc.width = width;
      desc.height = height;
      desc.format = gfx::FORMAT_B8G8R8A8_UNORM;
      desc.usage = gfx::USAGE_DYNAMIC;
      desc.bindFlags = gfx::BIND_SHADER_RESOURCE;
      desc.cpuAccessFlags = gfx::CPU_ACCESS_WRITE;
      if (FAILED(device_->CreateTexture2D(desc, nullptr, &slot.texture))) {
        // A failed creation leaves the slot empty; the next Refill tries again.
        slot = Slot{};
        continue;
      }
    }
    if (slot.mapped) continue;
    gfx::MappedSubresource mapping;
    // A failed map leaves the slot unmapped, so Lend skips it until a later Refill maps it.
    if (FAILED(context_->Map(slot.texture.get(), 0, gfx::MAP_WRITE_DISCARD, 0, &mapping))) continue;
    slot.memory = static_cast<uint8_t*>(mapping.data);
    slot.pitch = mapping.rowPitch;
    slot.mapped = true;
  }
}

gfx::Ref<gfx::Texture2D> LentTextures::Take(const uint8_t* memory, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  // current_ is cleared first, so a frame that is not in any slot leaves no texture held back from
  // Refill.
  current_ = nullptr;
  // The delivered size is recorded here for Refill to compare with the wanted size.
  deliveredWidth_ = width;
  deliveredHeight_ = height;
  for (Slot& slot : slots_) {
    // A frame in hand keeps its memory lent; a texture mapped anew since
    // holds no frame of the reader's.
    if (!slot.lent || slot.memory != memory) continue;
    // The slot stays lent until Return. Unmapping makes the texture drawable; Refill maps it again
    // once it is neither lent nor current.
    if (slot.mapped) context_->Unmap(slot.texture.get(), 0);
    slot.mapped = false;
    current_ = slot.texture.get();
    return slot.texture;
  }
  return nullptr;
}

uint8_t* LentTextures::Lend(uint32_t width, uint32_t height, uint32_t pitch) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    // The decoder gets only a slot that is mapped, free, and matches its size and pitch.
    if (!slot.mapped || slot.lent || slot.pitch != pitch || slot.texture->Desc().width != width ||
        slot.texture->Desc().height != height)
      continue;
    slot.lent = true;
    return slot.memory;
  }
  // A miss records the size, so a later Refill can make textures of it.
  wantedWidth_ = width;
  wantedHeight_ = height;
  return nullptr;
}

void LentTextures::Return(uint8_t* memory) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_)
    if (slot.lent && slot.memory == memory) slot.lent = false;
}

}  // namespace scene
