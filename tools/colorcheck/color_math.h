// Colour arithmetic of color_check: 8-bit sRGB to CIELAB (D65) and the
// CIEDE2000 colour difference (kL = kC = kH = 1), both in double precision.
#pragma once

namespace colorcheck {

struct Lab {
  double l, a, b;
};

Lab SrgbToLab(int r, int g, int b);
double DeltaE2000(const Lab& first, const Lab& second);

}  // namespace colorcheck
