// The program's console: UTF-8 on standard output, unbuffered, so that lines
// appear at once even when the output goes to a pipe or a file.
#pragma once

namespace platform {

void ConsoleInit();

// printf-style; writes straight through.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the terminal window title with the title escape; nothing happens when
// standard output is not a terminal.
void ConsoleSetTitle(const char* title);

}  // namespace platform
