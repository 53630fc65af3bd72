// The user's beauty settings as one value: what the console edits, the
// settings file stores and the capture side applies.
#pragma once

#include <cstdint>

namespace settings {

struct BeautyParams {
  int32_t smooth = 45;   // 0..100
  int32_t whiten = 30;   // 0..100
  int32_t ruddy = 20;    // 0..100
  int32_t sharpen = 0;   // 0..100
  int32_t on = 1;        // 0 or 1: the beauty filter is applied
  int32_t fill = 1;      // 0 or 1: crop black side bars when found

  friend bool operator==(const BeautyParams&, const BeautyParams&) = default;
};

}  // namespace settings
