// Module-wide state of the camera filter library: its class, the counters
// that tell COM whether the library may be unloaded, and the frame bus the
// stream threads read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/com/com.h"

constexpr CLSID CLSID_VeloraCamera = {0x7F3A9C10, 0x2B44, 0x4E8A, {0x9D, 0x31, 0x5C, 0x0E, 0x6A, 0x1F, 0x8B, 0x22}};
constexpr char kFilterFriendlyName[] = "Velora";

// Filters, pins, pin enumerators and unfinished stream runs alive.
extern std::atomic<int32_t> gLiveObjects;
// Outstanding LockServer(TRUE) calls.
extern std::atomic<int32_t> gServerLocks;

