/*
 * Picks one element of a sorted copy as the q-quantile, rounding the fractional rank half up.
 */
#include "diag/percentile.h"

#include <algorithm>

namespace diag {

double Percentile(const std::vector<double>& samples, double q) {
  if (samples.empty()) return 0.0;
  std::vector<double> sorted(samples);
  std::sort(sorted.begin(), sorted.end());
  // For n = 4 and q = 0.5: 3 × 0.5 + 0.5 = 2.0, so index 2.
  size_t index = static_cast<size_t>(static_cast<double>(sorted.size() - 1) * q + 0.5);
  if (index >= sorted.size()) index = sorted.size() - 1;
  return sorted[index];
}

}  // namespace diag
