// A Windows section keeps its size while any view of it is mapped, so an
// access to the bus cannot fault because another process shrank it: the
// guard only runs the step.
#include "framebus/fault_guard.h"

namespace framebus {

void InstallBusFaultGuard() {}

bool RunWithBusFaultGuard(const void*, size_t, void (*step)(void*), void* context) {
  step(context);
  return true;
}

}  // namespace framebus
