/*
 * Defines the module's live-object and server-lock counters, both starting at zero.
 */
#include "filter/module.h"

namespace filter {

std::atomic<int32_t> gLiveObjects{0};
std::atomic<int32_t> gServerLocks{0};

}  // namespace filter
