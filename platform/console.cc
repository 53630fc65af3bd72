/*
 * Implements the console helpers on POSIX. Standard output is made unbuffered, prints go straight
 * to it, and the title escape is written only when the output is a terminal.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace platform {

void ConsoleInit() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void ConsoleSetTitle(const char* title) {
  if (!isatty(STDOUT_FILENO)) return;
  std::fprintf(stdout, "\033]0;%s\007", title);
}

}  // namespace platform
