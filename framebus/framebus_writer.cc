#include "framebus/framebus_writer.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "framebus/bus_access.h"
#include "framebus/framebus_layout.h"
#include "platform/env.h"

using framebus_detail::HeaderAt;
using framebus_detail::SlotAt;
using framebus_detail::Store;

void WriteFrameToSlot(uint8_t* view, int k, uint64_t frameNo, const uint8_t* nv12, uint32_t size,
                      uint32_t width, uint32_t height, int64_t timestamp) {
  FrameBusSlot& slot = SlotAt(view, k);
  std::atomic_ref<uint64_t> seq(slot.seq);
  // Both increments and the exchange are full barriers (locked instructions):
  // readers that see an even, unchanged seq see the whole payload and
  // descriptor, and a slot is complete before latest names it.
  seq.fetch_add(1, std::memory_order_seq_cst);
  std::memcpy(view + FrameBusSlotPayloadOffset(k), nv12, size);
  Store(slot.timestamp, timestamp);
  Store(slot.frameNo, frameNo);
  Store(slot.size, size);
  Store(slot.width, width);
  Store(slot.height, height);
  Store(slot.flags, 0u);
  seq.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_ref<int32_t>(HeaderAt(view).latest).exchange(k, std::memory_order_seq_cst);
}

FrameBusWriter::FrameBusWriter(std::string objectName) : name_(std::move(objectName)) {}

FrameBusWriter::~FrameBusWriter() { Close(); }

bool FrameBusWriter::Create(uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen) {
  Close();
  if (!CreateSharedSection(name_, &section_, &lastError_)) return false;

  // The payload areas are left as they are; readers trust only complete slots.
  std::memset(section_.view, 0, kFrameBusHeaderPageBytes);
  FrameBusHeader& header = HeaderAt(section_.view);
  Store(header.magic, kFrameBusMagic);
  Store(header.width, width);
  Store(header.height, height);
  Store(header.reserved, 0u);
  Store(header.fpsNum, fpsNum);
  Store(header.fpsDen, fpsDen);
  std::atomic_ref<int32_t>(header.latest).exchange(kFrameBusNoFrame);
  Store(header.alive, 1u, std::memory_order_release);

  publishDisabled_ = EnvSwitchOn("BEAUTY_NOSHM");
  nextSlot_ = 0;
  frameCounter_ = 0;
  return true;
}

void FrameBusWriter::Publish(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
                             int64_t timestamp) {
  if (!section_.view || publishDisabled_) return;
  ++frameCounter_;
  if (size > kFrameBusSlotPayloadBytes) return;

  const int k = nextSlot_;
  nextSlot_ = (k + 1) % kFrameBusSlotCount;
  WriteFrameToSlot(section_.view, k, frameCounter_, nv12, static_cast<uint32_t>(size), width,
                   height, timestamp);
}

void FrameBusWriter::MarkStopped() {
  if (!section_.view) return;
  std::atomic_ref<uint32_t>(HeaderAt(section_.view).alive).exchange(0u, std::memory_order_seq_cst);
}

void FrameBusWriter::Close() {
  if (section_.view) Store(HeaderAt(section_.view).alive, 0u, std::memory_order_release);
  CloseSharedSection(&section_);
}
