// Ctrl+C, SIGTERM and SIGHUP ask the frame loop for the orderly shutdown (the
// frame bus is marked stopped, the report printed, pending settings written).
// A second signal ends the process at once.
#pragma once

namespace host {

void InstallShutdownSignals();
bool ShutdownRequested();

}  // namespace host
