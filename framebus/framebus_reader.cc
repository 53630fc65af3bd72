/*
 * FrameBusReader maps the bus read-only, checks the magic in Open, and sends every later touch of
 * the mapping through the bus fault guard over the whole section, so a section shrunk by another
 * process gives zeroed snapshots or kNoCompleteSlot instead of a crash. Header and Slot copy the
 * descriptors field by field. ReadNewest hands the slot protocol to ReadNewestFrame with a plain
 * memcpy. Open must succeed before any read returns data, and the destructor releases the mapping
 * through Close.
 */
#include "framebus/framebus_reader.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "framebus/fault_guard.h"

namespace framebus {

using framebus_detail::HeaderAt;
using framebus_detail::Load;
using framebus_detail::SlotAt;

FrameBusReader::FrameBusReader(std::string objectName) : name_(std::move(objectName)) {}

FrameBusReader::~FrameBusReader() { Close(); }

bool FrameBusReader::Open() {
  // The guard must be in place before the first load, because even the magic load can fault if the
  // object was shrunk between mapping and reading.
  InstallBusFaultGuard();
  if (!OpenSharedSectionReadOnly(name_, &section_, &lastError_)) return false;
  uint32_t magic = 0;
  // A faulting load is reported like an unwritten header, with magic 0.
  if (!Guarded([&] { magic = Load(HeaderAt(section_.view).magic, std::memory_order_acquire); }))
    magic = 0;
  if (magic != kFrameBusMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "no frame bus header yet (magic 0x%08X)", magic);
    lastError_ = name_ + ": " + text;
    // Releasing the mapping keeps IsOpen false, so ReadNewest answers kNotOpen instead of reading
    // a non-bus object.
    Close();
    return false;
  }
  return true;
}

void FrameBusReader::Close() { CloseSharedSection(&section_); }

template <class Step>
bool FrameBusReader::Guarded(Step&& step) const {
  // The guarded range runs from the view's start through the full section size, so a fault on any
  // header, descriptor or payload byte ends the step.
  return RunWithBusFaultGuard(section_.view, kFrameBusSectionBytes, step);
}

FrameBusHeader FrameBusReader::Header() const {
  FrameBusHeader h{};
  if (!section_.view) return h;
  const FrameBusHeader& s = HeaderAt(section_.view);
  // On a fault, the fields already loaded are discarded and zeros returned, so callers never see a
  // half-filled snapshot.
  if (!Guarded([&] {
        h.magic = Load(s.magic);
        h.latest = Load(s.latest);
        h.alive = Load(s.alive);
        h.width = Load(s.width);
        h.height = Load(s.height);
        h.reserved = Load(s.reserved);
        h.fpsNum = Load(s.fpsNum);
        h.fpsDen = Load(s.fpsDen);
      }))
    h = FrameBusHeader{};
  return h;
}

FrameBusSlot FrameBusReader::Slot(int k) const {
  FrameBusSlot d{};
  if (!section_.view || k < 0 || k >= kFrameBusSlotCount) return d;
  const FrameBusSlot& s = SlotAt(section_.view, k);
  if (!Guarded([&] {
        // Only seq is loaded with acquire, so the fields read after it are no older than that seq
        // value.
        d.seq = Load(s.seq, std::memory_order_acquire);
        d.timestamp = Load(s.timestamp);
        d.frameNo = Load(s.frameNo);
        d.size = Load(s.size);
        d.width = Load(s.width);
        d.height = Load(s.height);
        d.flags = Load(s.flags);
      }))
    d = FrameBusSlot{};
  return d;
}

FrameBusRead FrameBusReader::ReadNewest(uint8_t* dst, size_t capacity, FrameBusFrameInfo* info) const {
  if (!section_.view) return FrameBusRead::kNotOpen;
  FrameBusRead result = FrameBusRead::kNoCompleteSlot;
  FrameBusFrameInfo seen;
  // Another process may shrink the object at any moment: a read that faults
  // is a read that found no frame.
  if (!Guarded([&] {
        result = ReadNewestFrame(section_.view, dst, capacity, &seen,
                                 [](uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); });
      }))
    return FrameBusRead::kNoCompleteSlot;
  // Only results that describe a copied frame fill *info; kNoFrameYet, kNoCompleteSlot and a
  // faulted read leave the caller's info as it was.
  if (result == FrameBusRead::kFrame || result == FrameBusRead::kFlagged) *info = seen;
  return result;
}

}  // namespace framebus
