// The frames the test publisher writes: the frame number in the first eight
// bytes, then bytes derived from it, so a receiver can tell exactly which
// frame it got and whether every byte arrived.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline void FillTestFrame(uint64_t frameNo, std::vector<uint8_t>* frame) {
  uint8_t* p = frame->data();
  for (size_t i = 0; i < frame->size(); ++i) p[i] = static_cast<uint8_t>(frameNo * 31 + i * 7 + (i >> 11));
  std::memcpy(p, &frameNo, sizeof frameNo);
}

inline uint64_t TestFrameNumber(const uint8_t* p) {
  uint64_t n;
  std::memcpy(&n, p, sizeof n);
  return n;
}
