// Touching a shared mapping whose object another process has shrunk raises
// SIGBUS, which would kill whoever touches it: Velora, or the application
// that hosts the camera filter. Every access to the bus goes through this
// guard, which turns such a fault into a failed step. One file per platform
// implements it (a Windows section cannot shrink, so there it only runs the
// step).
#pragma once

#include <cstddef>
#include <type_traits>

namespace framebus {

// Makes the process's SIGBUS handler the guard's, chaining to the handler
// that was there before (a crash handler, the application's own) for every
// fault that is not a guarded step's. Call before the first guarded step
// (the bus does at Create and Open); again after someone else has installed
// a handler of their own. Cheap when the guard is already in place.
void InstallBusFaultGuard();

// Runs step(context). When the step touches [region, region + bytes) and
// that faults, the step ends there and the call returns false; the fault
// recovery point is per thread, so threads guard independently.
bool RunWithBusFaultGuard(const void* region, size_t bytes, void (*step)(void*), void* context);

// The same for a callable.
template <class Step>
bool RunWithBusFaultGuard(const void* region, size_t bytes, Step&& step) {
  using StepType = std::remove_reference_t<Step>;
  return RunWithBusFaultGuard(
      region, bytes, [](void* c) { (*static_cast<StepType*>(c))(); }, static_cast<void*>(&step));
}

}  // namespace framebus
