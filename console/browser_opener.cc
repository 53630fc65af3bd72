#include "console/browser_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/env.h"

extern char** environ;

namespace console {

void OpenConsoleInBrowser(int port) {
  if (port <= 0 || platform::EnvSwitchOn("BEAUTY_NOOPEN")) return;
  char url[64];
  std::snprintf(url, sizeof url, "http://127.0.0.1:%d/", port);

  // The URL goes to xdg-open as one argument (no shell); its output would
  // only clutter our console, and it must outlive neither the terminal
  // session nor wait on us, hence its own session.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char prog[] = "xdg-open";
  char* argv[] = {prog, url, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped in the background so no zombie stays behind while we run on.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace console
