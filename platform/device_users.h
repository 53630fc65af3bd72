// Which of the user's own processes has a file (a camera's device node) open.
#pragma once

#include <string>

namespace platform {

struct DeviceUser {
  int pid = 0;
  std::string program;  // the process's command name
};

// Looks through the open files of the processes of this user (other users'
// are not readable, and not ours to name), except this process itself.
// Returns false when none has `path` open.
bool FindDeviceUser(const std::string& path, DeviceUser* user);

}  // namespace platform
