// The frame bus: the binary layout that the capture host (writer) and the
// camera filter in other processes (readers) share. Offsets, widths and the
// unused bytes are a cross-process format: both sides must agree to the byte,
// so every one of them is checked at compile time below.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace framebus {

// "BFB1" read as a little-endian u32.
inline constexpr uint32_t kFrameBusMagic = 0x31424642;

inline constexpr size_t kFrameBusHeaderPageBytes = 4096;
inline constexpr int kFrameBusSlotCount = 3;
inline constexpr size_t kFrameBusSlotPayloadBytes = 0x400000;  // 4 MiB
inline constexpr size_t kFrameBusSectionBytes = 0xC01000;

// `latest` before the first frame.
inline constexpr int32_t kFrameBusNoFrame = -1;

// Linux object name: this prefix followed by the user id in decimal, so
// every user has a bus of their own (/dev/shm/BeautyFrameBus.1000).
inline constexpr const char kFrameBusNamePrefix[] = "/BeautyFrameBus.";

struct FrameBusHeader {
  uint32_t magic;
  int32_t latest;    // slot completed last (0..2), or -1; atomic exchange only
  uint32_t alive;    // 1 while the writer runs
  uint32_t width;    // nominal capture size, as the camera reported it
  uint32_t height;
  uint32_t reserved;
  uint32_t fpsNum;
  uint32_t fpsDen;
};

struct FrameBusSlot {
  uint64_t seq;        // even = stable, odd = being written
  int64_t timestamp;   // 100-ns units, as the camera delivered it
  uint64_t frameNo;    // 1 for the first frame; 0 = never written
  uint32_t size;       // payload bytes = width * height * 3 / 2
  uint32_t width;      // authoritative for the payload (even)
  uint32_t height;
  uint32_t flags;      // written 0; a reader delivers only flags == 0
  uint8_t unused[8];
};

// The frames the writer publishes and readers take, one rule for both
// sides: even, non-zero width and height, size exactly the packed NV12
// bytes of that size, and no more than one slot's payload.
constexpr bool FrameBusFrameFits(uint32_t width, uint32_t height, uint64_t size) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 &&
         size == static_cast<uint64_t>(width) * height * 3 / 2 && size <= kFrameBusSlotPayloadBytes;
}

constexpr size_t FrameBusSlotDescriptorOffset(int k) {
  return sizeof(FrameBusHeader) + static_cast<size_t>(k) * sizeof(FrameBusSlot);
}

constexpr size_t FrameBusSlotPayloadOffset(int k) {
  return kFrameBusHeaderPageBytes + static_cast<size_t>(k) * kFrameBusSlotPayloadBytes;
}

static_assert(std::endian::native == std::endian::little, "the bus is little-endian");

static_assert(sizeof(FrameBusHeader) == 32);
static_assert(offsetof(FrameBusHeader, magic) == 0);
static_assert(offsetof(FrameBusHeader, latest) == 4);
static_assert(offsetof(FrameBusHeader, alive) == 8);
static_assert(offsetof(FrameBusHeader, width) == 12);
static_assert(offsetof(FrameBusHeader, height) == 16);
static_assert(offsetof(FrameBusHeader, reserved) == 20);
static_assert(offsetof(FrameBusHeader, fpsNum) == 24);
static_assert(offsetof(FrameBusHeader, fpsDen) == 28);

static_assert(sizeof(FrameBusSlot) == 48);
static_assert(offsetof(FrameBusSlot, seq) == 0);
static_assert(offsetof(FrameBusSlot, timestamp) == 8);
static_assert(offsetof(FrameBusSlot, frameNo) == 16);
static_assert(offsetof(FrameBusSlot, size) == 24);
static_assert(offsetof(FrameBusSlot, width) == 28);
static_assert(offsetof(FrameBusSlot, height) == 32);
static_assert(offsetof(FrameBusSlot, flags) == 36);
static_assert(offsetof(FrameBusSlot, unused) == 40);

static_assert(FrameBusSlotDescriptorOffset(0) == 0x20);
static_assert(FrameBusSlotDescriptorOffset(1) == 0x50);
static_assert(FrameBusSlotDescriptorOffset(2) == 0x80);
static_assert(FrameBusSlotDescriptorOffset(kFrameBusSlotCount) == 0xB0);  // then zeros to 0x1000
static_assert(FrameBusSlotPayloadOffset(0) == 0x1000);
static_assert(FrameBusSlotPayloadOffset(1) == 0x401000);
static_assert(FrameBusSlotPayloadOffset(2) == 0x801000);
static_assert(FrameBusSlotPayloadOffset(kFrameBusSlotCount) == kFrameBusSectionBytes);
static_assert(kFrameBusSectionBytes == 12587008);

static_assert(FrameBusFrameFits(1920, 1080, 3110400));
static_assert(!FrameBusFrameFits(2560, 1440, 5529600));  // larger than a slot
static_assert(!FrameBusFrameFits(1280, 720, 100));
static_assert(!FrameBusFrameFits(1921, 1080, 3112020));  // odd width
static_assert(!FrameBusFrameFits(0xFFFFFFFE, 0xFFFFFFFE, 0));  // no wrap-around

// The counters are shared between processes, which is only sound for
// lock-free (address-free) atomics.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(FrameBusSlotDescriptorOffset(1) % std::atomic_ref<uint64_t>::required_alignment == 0);

}  // namespace framebus
