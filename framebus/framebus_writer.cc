#include "framebus/framebus_writer.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "framebus/bus_access.h"
#include "framebus/fault_guard.h"
#include "framebus/framebus_layout.h"
#include "platform/env.h"

namespace framebus {

using framebus_detail::HeaderAt;
using framebus_detail::SlotAt;
using framebus_detail::Store;

void WriteFrameToSlot(uint8_t* view, int k, uint64_t frameNo, const uint8_t* nv12, uint32_t size,
                      uint32_t width, uint32_t height, int64_t timestamp) {
  FrameBusSlot& slot = SlotAt(view, k);
  std::atomic_ref<uint64_t> seq(slot.seq);
  // Both increments and the exchange are full barriers (locked instructions):
  // readers that see an even, unchanged seq see the whole payload and
  // descriptor, and a slot is complete before latest names it. A seq that
  // was left odd (someone scribbled over the section) is stepped once more,
  // so that the slot is odd while it is written and even again after.
  if ((seq.fetch_add(1, std::memory_order_seq_cst) & 1) != 0) seq.fetch_add(1, std::memory_order_seq_cst);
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
  InstallBusFaultGuard();
  if (!CreateSharedSection(name_, &section_, &lastError_)) return false;
  nominal_ = FrameBusHeader{kFrameBusMagic, kFrameBusNoFrame, 1, width, height, 0, fpsNum, fpsDen};
  if (!InitialiseHeader()) {
    lastError_ = "shared memory " + name_ + " shrank while it was being set up";
    CloseSharedSection(&section_);
    return false;
  }
  publishDisabled_ = platform::EnvSwitchOn("BEAUTY_NOSHM");
  nextSlot_ = 0;
  frameCounter_ = 0;
  return true;
}

bool FrameBusWriter::InitialiseHeader() {
  uint8_t* view = section_.view;
  const FrameBusHeader& n = nominal_;
  return RunWithBusFaultGuard(view, kFrameBusSectionBytes, [&] {
    // The payload areas are left as they are; readers trust only complete slots.
    std::memset(view, 0, kFrameBusHeaderPageBytes);
    FrameBusHeader& header = HeaderAt(view);
    Store(header.magic, kFrameBusMagic);
    Store(header.width, n.width);
    Store(header.height, n.height);
    Store(header.reserved, 0u);
    Store(header.fpsNum, n.fpsNum);
    Store(header.fpsDen, n.fpsDen);
    std::atomic_ref<int32_t>(header.latest).exchange(kFrameBusNoFrame);
    Store(header.alive, 1u, std::memory_order_release);
  });
}

bool FrameBusWriter::EnsureFullSize() {
  bool restored = false;
  if (!RestoreSharedSectionSize(&section_, &restored, &lastError_)) return false;
  if (!restored) return true;
  // What was cut away reads back as zeros: start over with an empty bus in
  // the same object, which readers that still map it keep seeing.
  nextSlot_ = 0;
  return InitialiseHeader();
}

void FrameBusWriter::Publish(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
                             int64_t timestamp) {
  if (!section_.view || publishDisabled_) return;
  ++frameCounter_;
  if (!FrameBusFrameFits(width, height, size)) return;
  // Another process of the user can shrink the object (ftruncate): writing
  // into the missing pages would end Velora with SIGBUS.
  if (!EnsureFullSize()) return;

  const int k = nextSlot_;
  nextSlot_ = (k + 1) % kFrameBusSlotCount;
  uint8_t* view = section_.view;
  const uint64_t frameNo = frameCounter_;
  if (!RunWithBusFaultGuard(view, kFrameBusSectionBytes, [&] {
        WriteFrameToSlot(view, k, frameNo, nv12, static_cast<uint32_t>(size), width, height, timestamp);
      }))
    EnsureFullSize();  // shrank between the check and the copy: this frame is lost
}

void FrameBusWriter::MarkStopped() {
  if (!section_.view) return;
  uint8_t* view = section_.view;
  RunWithBusFaultGuard(view, kFrameBusSectionBytes, [&] {
    std::atomic_ref<uint32_t>(HeaderAt(view).alive).exchange(0u, std::memory_order_seq_cst);
  });
}

void FrameBusWriter::Close() {
  if (uint8_t* view = section_.view)
    RunWithBusFaultGuard(view, kFrameBusSectionBytes,
                         [&] { Store(HeaderAt(view).alive, 0u, std::memory_order_release); });
  CloseSharedSection(&section_);
}

}  // namespace framebus
