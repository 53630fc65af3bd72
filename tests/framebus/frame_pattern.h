// Frames whose every byte derives from the frame number, so a reader can tell
// a clean frame from a torn one or one mixed from two frames. Sizes vary with
// the frame number too, so a descriptor from one frame and bytes of another
// do not match either.
#pragma once

#include <cstdint>
#include <cstring>

namespace pattern {

constexpr uint32_t kHeight = 720;

inline uint32_t Width(uint64_t frameNo) { return 1280 - 64 * static_cast<uint32_t>(frameNo % 4); }
inline uint32_t Size(uint64_t frameNo) { return Width(frameNo) * kHeight * 3 / 2; }  // multiple of 8
inline int64_t Timestamp(uint64_t frameNo) { return static_cast<int64_t>(frameNo) * 333333; }

inline uint64_t Word(uint64_t frameNo, uint64_t index) {
  uint64_t z = frameNo * 0x9E3779B97F4A7C15ull + index;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline void Fill(uint64_t frameNo, uint8_t* dst, uint32_t size) {
  for (uint32_t i = 0; i < size / 8; ++i) {
    const uint64_t w = Word(frameNo, i);
    std::memcpy(dst + 8 * i, &w, 8);
  }
}

inline bool Matches(uint64_t frameNo, const uint8_t* src, uint32_t size) {
  for (uint32_t i = 0; i < size / 8; ++i) {
    uint64_t w;
    std::memcpy(&w, src + 8 * i, 8);
    if (w != Word(frameNo, i)) return false;
  }
  return true;
}

}  // namespace pattern
