// Nearest-rank quantile shared by the capture host's report and both tools.
#pragma once

#include <vector>

namespace diag {

// The element of a sorted copy at index trunc((n - 1) * q + 0.5); 0 for an
// empty list. The caller's list is left in its order.
double Percentile(const std::vector<double>& samples, double q);

}  // namespace diag
