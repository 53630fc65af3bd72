/*
 * Turns reference and read-back patch colours into CIEDE2000 differences, prints one line per
 * patch, then reduces the differences to a Summary and a pass or fail verdict. PrintReport drives
 * the flow, Summarise computes the figures and Passes applies both limits; the returned value is
 * the process exit code.
 */
#include "tools/colorcheck/color_report.h"

#include "diag/percentile.h"
#include "platform/console.h"
#include "tools/colorcheck/color_math.h"

namespace colorcheck {

namespace {
constexpr const char kRule[] = "-------------------------------------------------\n";  // 49
}  // namespace

Summary Summarise(const std::vector<double>& deltas) {
  Summary s;
  double sum = 0;
  for (double d : deltas) {
    // Strictly above, so a difference of exactly 3.0 is not counted.
    if (d > kPatchLimit) ++s.above;
    // largest starts at 0, which is fine because differences are never negative.
    if (d > s.largest) s.largest = d;
    sum += d;
  }
  // Divides by kPatchCount rather than by the vector's size, so the figure is the mean of the
  // given values only when there are 24 of them.
  s.mean = sum / kPatchCount;
  s.p90 = diag::Percentile(deltas, 0.9);
  return s;
}

// Both comparisons are strict: a mean of exactly 3.0 or a largest of exactly 6.0 fails.
bool Passes(const Summary& s) { return s.mean < kMeanLimit && s.largest < kLargestLimit; }

int PrintReport(const std::vector<PatchResult>& patches) {
  platform::ConsolePrint("色块  R,G,B(参考)      R,G,B(回读)      dE00\n");
  platform::ConsolePrint("%s", kRule);
  std::vector<double> deltas;
  for (const PatchResult& p : patches) {
    // The reference colour is the first argument and the read-back colour the second.
    double d = DeltaE2000(SrgbToLab(p.ref[0], p.ref[1], p.ref[2]),
                          SrgbToLab(p.read[0], p.read[1], p.read[2]));
    platform::ConsolePrint("            %3d,%3d,%3d       %3d,%3d,%3d      %5.2f\n", p.ref[0], p.ref[1],
                 p.ref[2], p.read[0], p.read[1], p.read[2], d);
    deltas.push_back(d);
  }
  Summary s = Summarise(deltas);
  platform::ConsolePrint("%s", kRule);
  platform::ConsolePrint("平均 dE00 %.2f   最大 %.2f   p90 %.2f   >3 的色块 %d/24\n", s.mean, s.largest, s.p90,
               s.above);
  bool pass = Passes(s);
  platform::ConsolePrint("判据：平均<3.0 且 最大<6.0  →  %s\n", pass ? "PASS" : "FAIL");
  // A failed verdict returns kExitFail (2), kept distinct from setup failures (1).
  return pass ? kExitPass : kExitFail;
}

}  // namespace colorcheck
