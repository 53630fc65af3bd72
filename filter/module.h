// Module-wide state of the camera filter library: its class, the counters
// that tell COM whether the library may be unloaded, and the frame bus the
// stream threads read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/com/velora_clsid.h"

namespace filter {

#define VELORA_FILTER_NAME "Velora"
// The device name capturing applications list, and the filter's own name.
constexpr char kFilterFriendlyName[] = VELORA_FILTER_NAME;
constexpr WCHAR kFilterFriendlyNameWide[] = WIDE(VELORA_FILTER_NAME);

// Filters, pins, pin enumerators and unfinished stream runs alive.
extern std::atomic<int32_t> gLiveObjects;
// Outstanding LockServer(TRUE) calls.
extern std::atomic<int32_t> gServerLocks;

}  // namespace filter
