/*
 * Gives every caller the same process-wide ConsoleStatus, built on first use.
 */
#include "console/console_status.h"

namespace console {

ConsoleStatus& GetConsoleStatus() {
  // C++ initializes this static once, even when first calls race.
  static ConsoleStatus status;
  return status;
}

}  // namespace console
