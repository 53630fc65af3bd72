#include "console/console_status.h"

ConsoleStatus& GetConsoleStatus() {
  static ConsoleStatus status;
  return status;
}
