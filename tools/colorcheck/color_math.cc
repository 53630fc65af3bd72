/*
 * Converts 8-bit sRGB colours to CIELAB under a D65 white and measures the CIEDE2000 difference
 * between two Lab colours. SrgbToLab linearises each channel, maps it to XYZ scaled by the white
 * point and applies the Lab cube-root curve. DeltaE2000 takes two such results, rescales a* for
 * low chroma, and weighs lightness, chroma and hue differences with the standard weighting and
 * rotation terms. The helpers in the anonymous namespace are shared by both steps.
 */
#include "tools/colorcheck/color_math.h"

#include <cmath>

namespace colorcheck {

namespace {

constexpr double kPi = 3.141592653589793;
// White-point X and Z used to scale XYZ so that white comes out as 1; Y needs no division because
// it is already 1.
constexpr double kWhiteX = 0.95047, kWhiteZ = 1.08883;  // D65, Y = 1
// Threshold between the cube-root branch and the linear segment of the Lab curve, equal to
// (6/29)^3.
constexpr double kLabEpsilon = 0.008856;
constexpr double kPow25To7 = 6103515625.0;  // 25^7

double DegToRad(double d) { return d * kPi / 180.0; }
double RadToDeg(double r) { return r * 180.0 / kPi; }

double Linear(int c) {
  double v = c / 255.0;
  // Inverse sRGB transfer curve: 0 maps to 0, 255 maps to ((1 + 0.055) / 1.055)^2.4 = 1, and
  // values at or below 0.04045 follow the linear segment.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double LabF(double t) { return t > kLabEpsilon ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Hue angle in degrees, 0..360; 0 when both parts are 0.
double Hue(double b, double a) {
  if (a == 0 && b == 0) return 0;
  // atan2 returns -180..180 degrees; negative angles are shifted up, so b = -1, a = 0 gives -90
  // and then 270.
  double h = RadToDeg(std::atan2(b, a));
  return h < 0 ? h + 360.0 : h;
}

}  // namespace

Lab SrgbToLab(int r8, int g8, int b8) {
  double r = Linear(r8), g = Linear(g8), b = Linear(b8);
  // White (255, 255, 255) gives x = 0.95047 / 0.95047 = 1 and likewise y and z are about 1, so L =
  // 116 - 16 = 100 and a = b = 0.
  double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kWhiteZ;
  double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

double DeltaE2000(const Lab& p, const Lab& q) {
  double c1 = std::sqrt(p.a * p.a + p.b * p.b);
  double c2 = std::sqrt(q.a * q.a + q.b * q.b);
  double cm = (c1 + c2) / 2.0;
  double cm7 = std::pow(cm, 7.0);
  // Factor that stretches a* for near-neutral colours: mean chroma 0 gives g = 0.5, mean chroma 25
  // gives 0.5 * (1 - sqrt(0.5)), about 0.146, and large chroma drives g towards 0.
  double g = 0.5 * (1.0 - std::sqrt(cm7 / (cm7 + kPow25To7)));
  double a1 = (1.0 + g) * p.a, a2 = (1.0 + g) * q.a;
  double c1p = std::sqrt(a1 * a1 + p.b * p.b);
  double c2p = std::sqrt(a2 * a2 + q.b * q.b);
  // Hues use the stretched a' values, not the original a*.
  double h1 = Hue(p.b, a1), h2 = Hue(q.b, a2);

  double dL = q.l - p.l;
  double dC = c2p - c1p;
  double dh = 0;
  // When either chroma is zero the hue is undefined, so the hue difference stays 0.
  if (c1p * c2p != 0) {
    dh = h2 - h1;
    // Takes the short way round the circle: h1 = 350 and h2 = 10 give -340, which becomes 20.
    if (dh > 180.0) dh -= 360.0;
    else if (dh < -180.0) dh += 360.0;
  }
  double dH = 2.0 * std::sqrt(c1p * c2p) * std::sin(DegToRad(dh / 2.0));

  double lm = (p.l + q.l) / 2.0;
  double cmp = (c1p + c2p) / 2.0;
  double hm;
  // With a zero chroma that colour's hue came back as 0 from Hue, so the sum equals the other
  // colour's hue.
  if (c1p * c2p == 0) hm = h1 + h2;
  else if (std::fabs(h1 - h2) <= 180.0) hm = (h1 + h2) / 2.0;
  else if (h1 + h2 < 360.0) hm = (h1 + h2 + 360.0) / 2.0;
  else hm = (h1 + h2 - 360.0) / 2.0;

  double t = 1.0 - 0.17 * std::cos(DegToRad(hm - 30.0)) + 0.24 * std::cos(DegToRad(2.0 * hm)) +
             0.32 * std::cos(DegToRad(3.0 * hm + 6.0)) - 0.20 * std::cos(DegToRad(4.0 * hm - 63.0));
  double l50 = (lm - 50.0) * (lm - 50.0);
  // Lightness weight is 1 at mean lightness 50 and grows towards black and white.
  double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
  double sc = 1.0 + 0.045 * cmp;
  double sh = 1.0 + 0.015 * cmp * t;
  // Rotation angle peaks at 30 degrees when the mean hue is 275 and fades quickly away from it,
  // which confines the rotation term to blue hues.
  double dTheta = 30.0 * std::exp(-((hm - 275.0) / 25.0) * ((hm - 275.0) / 25.0));
  double cmp7 = std::pow(cmp, 7.0);
  double rc = 2.0 * std::sqrt(cmp7 / (cmp7 + kPow25To7));
  double rt = -std::sin(DegToRad(2.0 * dTheta)) * rc;

  double tl = dL / sl, tc = dC / sc, th = dH / sh;
  // The rt term couples the chroma and hue differences; the rest is the weighted Euclidean sum
  // with all k factors equal to 1.
  return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

}  // namespace colorcheck
