#include "framebus/framebus_reader.h"

#include <cstdio>
#include <cstring>
#include <utility>

using framebus_detail::HeaderAt;
using framebus_detail::Load;
using framebus_detail::SlotAt;

FrameBusReader::FrameBusReader(std::string objectName) : name_(std::move(objectName)) {}

FrameBusReader::~FrameBusReader() { Close(); }

bool FrameBusReader::Open() {
  if (!OpenSharedSectionReadOnly(name_, &section_, &lastError_)) return false;
  const uint32_t magic = Load(HeaderAt(section_.view).magic, std::memory_order_acquire);
  if (magic != kFrameBusMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "no frame bus header yet (magic 0x%08X)", magic);
    lastError_ = name_ + ": " + text;
    Close();
    return false;
  }
  return true;
}

void FrameBusReader::Close() { CloseSharedSection(&section_); }

FrameBusHeader FrameBusReader::Header() const {
  FrameBusHeader h{};
  if (!section_.view) return h;
  const FrameBusHeader& s = HeaderAt(section_.view);
  h.magic = Load(s.magic);
  h.latest = Load(s.latest);
  h.alive = Load(s.alive);
  h.width = Load(s.width);
  h.height = Load(s.height);
  h.reserved = Load(s.reserved);
  h.fpsNum = Load(s.fpsNum);
  h.fpsDen = Load(s.fpsDen);
  return h;
}

FrameBusSlot FrameBusReader::Slot(int k) const {
  FrameBusSlot d{};
  if (!section_.view || k < 0 || k >= kFrameBusSlotCount) return d;
  const FrameBusSlot& s = SlotAt(section_.view, k);
  d.seq = Load(s.seq, std::memory_order_acquire);
  d.timestamp = Load(s.timestamp);
  d.frameNo = Load(s.frameNo);
  d.size = Load(s.size);
  d.width = Load(s.width);
  d.height = Load(s.height);
  d.flags = Load(s.flags);
  return d;
}

FrameBusRead FrameBusReader::ReadNewest(uint8_t* dst, size_t capacity,
                                        FrameBusFrameInfo* info) const {
  if (!section_.view) return FrameBusRead::kNotOpen;
  return ReadNewestFrame(section_.view, dst, capacity, info,
                         [](uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); });
}
