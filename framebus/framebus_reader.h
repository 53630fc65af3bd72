// The readers' side of the frame bus: maps the section read-only and copies
// the newest completely written frame out of it. Used by the camera filter's
// stream thread, the tools and the tests. Nothing here allocates or enters
// the kernel after Open, and nothing is ever written to the section.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framebus/bus_access.h"
#include "framebus/framebus_layout.h"
#include "framebus/shared_section.h"

namespace framebus {

enum class FrameBusRead {
  kNotOpen,         // Open has not succeeded
  kNoFrameYet,      // `latest` is not 0..2: nothing published since Create
  kNoCompleteSlot,  // every slot was being written, torn, empty, too large or
                    // inconsistent; or the section shrank under the read
  kFlagged,         // a consistent copy whose flags are not 0: do not deliver
  kFrame,           // dst holds one consistent frame
};

// Descriptor of the copied frame, read under the same seq check as the
// payload, so it always belongs to the bytes in dst.
struct FrameBusFrameInfo {
  int slot = -1;
  uint64_t frameNo = 0;
  int64_t timestamp = 0;
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t flags = 0;
};

// The reader protocol on a mapped section: newest slot first, odd seq
// skipped, a never-written slot ends the search, a slot whose size does not
// match its width and height (FrameBusFrameFits) skipped, copy, then the
// seq re-check. `copy` moves the payload; tests pass one that disturbs the
// slot mid-copy. Callers on a shared mapping run it under the bus fault
// guard (FrameBusReader::ReadNewest does).
template <class CopyFn>
FrameBusRead ReadNewestFrame(const uint8_t* view, uint8_t* dst, size_t capacity,
                             FrameBusFrameInfo* info, CopyFn&& copy) {
  using framebus_detail::Load;
  // The writer stores -1 before the first frame; compared unsigned like the
  // filter always did, anything above 2 means "no frame".
  const uint32_t latest = static_cast<uint32_t>(
      Load(framebus_detail::HeaderAt(view).latest, std::memory_order_acquire));
  if (latest >= static_cast<uint32_t>(kFrameBusSlotCount)) return FrameBusRead::kNoFrameYet;
  const size_t limit = capacity < kFrameBusSlotPayloadBytes ? capacity : kFrameBusSlotPayloadBytes;

  for (int i = 0; i < kFrameBusSlotCount; ++i) {
    const int k = static_cast<int>((latest - i + kFrameBusSlotCount) % kFrameBusSlotCount);
    const FrameBusSlot& slot = framebus_detail::SlotAt(view, k);
    const uint64_t seq = Load(slot.seq, std::memory_order_acquire);
    if (seq & 1) continue;
    FrameBusFrameInfo seen;
    seen.size = Load(slot.size);
    if (seen.size == 0 || seen.size > limit) continue;
    seen.frameNo = Load(slot.frameNo);
    if (seen.frameNo == 0) break;  // never written: no older slot can hold a frame
    seen.width = Load(slot.width);
    seen.height = Load(slot.height);
    // Only a frame the writer could have published: its size and bytes agree.
    if (!FrameBusFrameFits(seen.width, seen.height, seen.size)) continue;
    seen.slot = k;
    seen.timestamp = Load(slot.timestamp);
    seen.flags = Load(slot.flags);
    copy(dst, view + FrameBusSlotPayloadOffset(k), seen.size);
    // Keeps the copy's loads ahead of the second seq read.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (Load(slot.seq, std::memory_order_acquire) != seq) continue;  // overwritten meanwhile
    *info = seen;
    return seen.flags == 0 ? FrameBusRead::kFrame : FrameBusRead::kFlagged;
  }
  return FrameBusRead::kNoCompleteSlot;
}

class FrameBusReader {
 public:
  // objectName: the per-user bus unless a test gives its own.
  explicit FrameBusReader(std::string objectName = FrameBusObjectName());
  ~FrameBusReader();
  FrameBusReader(const FrameBusReader&) = delete;
  FrameBusReader& operator=(const FrameBusReader&) = delete;

  // Maps the section read-only and keeps it only when the magic matches;
  // otherwise releases everything, sets LastError and returns false. Also
  // puts the bus fault guard in place (framebus/fault_guard.h): every later
  // access to the section runs under it, so a section that another process
  // shrinks reads as "no frame" instead of ending this process.
  bool Open();
  void Close();
  bool IsOpen() const { return section_.view != nullptr; }

  // Snapshots of the header and of one slot descriptor, field by field
  // (zeros while not open). For the log line, tools and tests.
  FrameBusHeader Header() const;
  FrameBusSlot Slot(int k) const;

  // Copies the newest complete frame into dst (capacity bytes; frames larger
  // than that are skipped like oversized slots) and describes it in *info
  // (left untouched when there is none).
  FrameBusRead ReadNewest(uint8_t* dst, size_t capacity, FrameBusFrameInfo* info) const;

  const std::string& ObjectName() const { return name_; }
  const std::string& LastError() const { return lastError_; }

 private:
  template <class Step>
  bool Guarded(Step&& step) const;

  std::string name_;
  std::string lastError_;
  SharedSection section_;
};

}  // namespace framebus
