// Transfers of the Vulkan context: uploads from CPU memory, copies between
// images and linear copies, and the maps of staging and dynamic resources.
#include <algorithm>
#include <cstring>

#include "platform/gfx/vulkan/context.h"

namespace gfx::vulkan {

HRESULT VContext::InitTexture(VTexture* t, const SubresourceData* initial) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
  if (!t->HasImages()) {
    std::memset(t->linear.mapped, 0, static_cast<size_t>(t->pitch) * t->rows);
    if (initial && initial->data) CopyRowsIn(t, initial->data, initial->rowPitch, static_cast<uint8_t*>(t->linear.mapped));
    return S_OK;
  }
  if (initial && initial->data) {
    Upload(t, initial->data, initial->rowPitch);
  } else {
    for (uint32_t p = 0; p < t->planeCount; ++p) Clear(t->images[p]);
    Use(t);
  }
  return FailedState();
}

void VContext::CopyTexture(BackendTexture& dst, BackendTexture& src) {
  auto* d = static_cast<VTexture*>(&dst);
  auto* s = static_cast<VTexture*>(&src);
  Recording();
  if (d->HasImages() && s->HasImages()) {
    for (uint32_t p = 0; p < d->planeCount; ++p) {
      Transition(s->images[p], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      Transition(d->images[p], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
    Barrier();
    for (uint32_t p = 0; p < d->planeCount; ++p) {
      VkImageCopy r{};
      r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.extent = {d->planes[p].width, d->planes[p].height, 1};
      vkCmdCopyImage(batches_[current_].cmd, s->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     d->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    }
  } else if (s->HasImages()) {
    CopyPlanes(s, d->linear.buffer, d->pitch, true);
  } else if (d->HasImages()) {
    CopyPlanes(d, s->linear.buffer, d->pitch, false);
  } else {
    Barrier();
    VkBufferCopy r{0, 0, static_cast<VkDeviceSize>(d->pitch) * d->rows};
    vkCmdCopyBuffer(batches_[current_].cmd, s->linear.buffer, d->linear.buffer, 1, &r);
  }
  Use(d);
  Use(s);
}

void VContext::CopyBuffer(BackendBuffer& dst, BackendBuffer& src) {
  auto& db = static_cast<VBuffer&>(dst);
  auto& sb = static_cast<VBuffer&>(src);
  // Buffers live in host memory: copy there once the GPU is done with both.
  WaitFor(std::max(*std::max_element(std::begin(db.lastUse), std::end(db.lastUse)),
                   *std::max_element(std::begin(sb.lastUse), std::end(sb.lastUse))));
  std::memcpy(db.Current(), sb.Current(), db.Desc().byteWidth);
}

void VContext::UpdateTexture(BackendTexture& dst, const void* data, uint32_t rowPitch) {
  Upload(static_cast<VTexture*>(&dst), data, rowPitch);
}

void VContext::UpdateBuffer(BackendBuffer& dst, const void* data) {
  auto& b = static_cast<VBuffer&>(dst);
  NextVersion(&b);
  std::memcpy(b.Current(), data, b.Desc().byteWidth);
}

HRESULT VContext::MapTexture(BackendTexture& texture, MapType, MappedSubresource* out) {
  auto& t = static_cast<VTexture&>(texture);
  // A staging read waits for the work that writes it; a write (and a
  // dynamic texture's upload copy) waits until the GPU no longer reads it.
  WaitFor(t.lastUse);
  if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
  *out = {t.linear.mapped, t.pitch, t.pitch * t.rows};
  return S_OK;
}

HRESULT VContext::MapBuffer(BackendBuffer& buffer, MapType type, MappedSubresource* out) {
  auto& b = static_cast<VBuffer&>(buffer);
  if (type == MAP_WRITE_DISCARD) NextVersion(&b);
  else WaitFor(b.lastUse[b.version]);
  if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
  *out = {b.Current(), b.Desc().byteWidth, b.Desc().byteWidth};
  return S_OK;
}

// A dynamic texture's new contents go from its upload copy to its images.
void VContext::TextureUnmapped(BackendTexture& texture) {
  auto& t = static_cast<VTexture&>(texture);
  if (t.Desc().usage == USAGE_DYNAMIC && !lost_) CopyPlanes(&t, t.linear.buffer, t.pitch, false);
}

// A new write-discard version; waits only when all versions are in use.
void VContext::NextVersion(VBuffer* b) {
  b->version = (b->version + 1) % b->versions;
  WaitFor(b->lastUse[b->version]);
}

// Rows of CPU data (rowPitch apart, 0 = tight) into a linear copy of t.
void VContext::CopyRowsIn(const VTexture* t, const void* data, uint32_t rowPitch, uint8_t* dst) {
  uint32_t rowBytes = t->Desc().width * BytesPerTexel(t->Desc().format);
  if (rowPitch == 0) rowPitch = rowBytes;
  for (uint32_t y = 0; y < t->rows; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * t->pitch,
                static_cast<const uint8_t*>(data) + static_cast<size_t>(y) * rowPitch, rowBytes);
}

// CPU data into a texture's images through a pooled host buffer.
void VContext::Upload(VTexture* t, const void* data, uint32_t rowPitch) {
  VkDeviceSize size = static_cast<VkDeviceSize>(t->pitch) * t->rows;
  std::shared_ptr<SharedBuffer> upload;
  for (size_t i = 0; i < freeUploads_.size(); ++i)
    if (freeUploads_[i]->buf.size >= size) {
      upload = std::move(freeUploads_[i]);
      freeUploads_.erase(freeUploads_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  if (!upload) {
    VkBuf buf;
    if (FAILED(core_->MakeBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &buf))) return;
    upload = std::make_shared<SharedBuffer>(core_, buf);
    uploads_.push_back(upload);
  }
  CopyRowsIn(t, data, rowPitch, static_cast<uint8_t*>(upload->buf.mapped));
  CopyPlanes(t, upload->buf.buffer, t->pitch, false);
  Recording().uploads.push_back(std::move(upload));
}

// Between the planes of t and a buffer whose rows are pitch bytes apart.
void VContext::CopyPlanes(VTexture* t, VkBuffer buffer, uint32_t pitch, bool intoBuffer) {
  VkImageLayout layout = intoBuffer ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  for (uint32_t p = 0; p < t->planeCount; ++p) Transition(t->images[p], layout);
  Barrier();
  VkCommandBuffer cmd = batches_[current_].cmd;
  for (uint32_t p = 0; p < t->planeCount; ++p) {
    VkBufferImageCopy r = t->Region(p, pitch);
    if (intoBuffer)
      vkCmdCopyImageToBuffer(cmd, t->images[p].image, layout, buffer, 1, &r);
    else
      vkCmdCopyBufferToImage(cmd, buffer, t->images[p].image, layout, 1, &r);
  }
  Use(t);
}

}  // namespace gfx::vulkan
