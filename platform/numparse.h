// Number parsing with the forgiving rules of the C runtime's atoi/atof, which
// the command line and the switches were specified with: leading blanks are
// skipped, the leading number is read, anything else gives 0.
#pragma once

namespace platform {

// Saturates at INT_MIN/INT_MAX instead of wrapping.
int ParseIntLikeAtoi(const char* text);

// Reads the leading decimal number; text that is not a number gives 0.
double ParseDoubleLikeAtof(const char* text);

}  // namespace platform
