// The report of color_check: one line per patch, the summary and the
// verdict. Kept apart from the conversions so the thresholds can be tested.
#pragma once

#include <vector>

namespace colorcheck {

constexpr int kPatchCount = 24;
constexpr double kMeanLimit = 3.0;     // mean dE00 must stay below
constexpr double kLargestLimit = 6.0;  // largest dE00 must stay below
constexpr double kPatchLimit = 3.0;    // patches above this are counted

constexpr int kExitPass = 0;
constexpr int kExitSetupFailed = 1;
constexpr int kExitFail = 2;

struct PatchResult {
  int ref[3];   // R, G, B
  int read[3];  // R, G, B read back
};

struct Summary {
  double mean = 0;
  double largest = 0;
  double p90 = 0;
  int above = 0;  // patches with dE00 strictly above kPatchLimit
};

Summary Summarise(const std::vector<double>& deltas);
bool Passes(const Summary& s);

// Prints header, patch lines, summary and verdict; returns the exit code.
int PrintReport(const std::vector<PatchResult>& patches);

}  // namespace colorcheck
