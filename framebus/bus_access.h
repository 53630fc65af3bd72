// Field access inside a mapped frame bus. Every descriptor field is touched
// through std::atomic_ref: the relaxed forms compile to the same plain loads
// and stores as the original layout's, but keep the concurrent accesses
// well-defined for the compiler and for ThreadSanitizer.
#pragma once

#include <atomic>
#include <cstdint>

#include "framebus/framebus_layout.h"

namespace framebus {

namespace framebus_detail {

// A read-only mapping is fine for loads: they never write the location.
template <class T>
T Load(const T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <class T>
void Store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

inline FrameBusHeader& HeaderAt(uint8_t* view) {
  return *reinterpret_cast<FrameBusHeader*>(view);
}
inline const FrameBusHeader& HeaderAt(const uint8_t* view) {
  return *reinterpret_cast<const FrameBusHeader*>(view);
}
inline FrameBusSlot& SlotAt(uint8_t* view, int k) {
  return *reinterpret_cast<FrameBusSlot*>(view + FrameBusSlotDescriptorOffset(k));
}
inline const FrameBusSlot& SlotAt(const uint8_t* view, int k) {
  return *reinterpret_cast<const FrameBusSlot*>(view + FrameBusSlotDescriptorOffset(k));
}

}  // namespace framebus_detail

}  // namespace framebus
