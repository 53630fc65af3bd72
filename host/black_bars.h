// Side-bar detection on the luma plane and the crop window that removes the
// bars while keeping the frame's aspect ratio.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

struct CropWindow {
  float left = 0.0f, top = 0.0f, right = 1.0f, bottom = 1.0f;
};

// Looks at rows H/3, H/2 and 2H/3 for black runs from both edges. Writes left
// and right only when a plausible pair of bars is found.
bool DetectSideBars(const uint8_t* luma, size_t rowStride, uint32_t width, uint32_t height, int* left, int* right);

// The window over the content between the bars, as tall as the frame's
// aspect ratio allows; 30 % of the vertical cut is taken at the top.
CropWindow CropForBars(uint32_t width, uint32_t height, int left, int right);

}  // namespace host
