#include "filter/module.h"

std::atomic<int32_t> gLiveObjects{0};
std::atomic<int32_t> gServerLocks{0};
