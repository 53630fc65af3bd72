// The switches that only tell something and end the program:
// --help (-h), --version and --list-cameras.
#pragma once

#include <string>

namespace host {

// When the command line holds one of them, or a "--" word Velora does not
// know, handles it and returns true with the exit code; false otherwise (the
// command line is positional then).
bool RunInfoSwitch(int argc, const char* const* argv, int* exitCode);

// The text of --help, naming the data folder.
std::string HelpText(const std::string& dataFolder);

}  // namespace host
