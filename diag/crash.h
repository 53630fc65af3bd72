// Crash capture: a crash of Velora leaves a minidump and a nine-line report
// in the crash folder (data folder + "/crashes"), and a line in Velora.log.
//
// Roles of the handlers on Linux:
//  - fatal signals (SIGSEGV and SIGBUS as access violations, SIGILL, SIGFPE,
//    SIGABRT) run OnVectoredException, then OnUnhandledException, each
//    writing at most one dump per process, then the signal's default action,
//    so the process dies of its signal;
//  - std::terminate runs OnTerminate; a pure virtual call runs OnPureCall;
//    both write a report only and end with exit code 6;
//  - OnInvalidParameter has no Linux hook and is kept as the function only.
// Everything a handler calls is async-signal-safe: text goes through fixed
// buffers and write(2), the dump writer allocates nothing.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include "platform/version.h"

namespace diag {

// The product record written into every report.
constexpr char kProductName[] = "Velora";

// Exception codes in reports and log lines, as the program always had them.
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionStackBufferOverrun = 0xC0000409;
constexpr uint32_t kExceptionInvalidParameter = 0xC000000D;
constexpr uint32_t kExceptionCppTerminate = 0xE0000001;

// Results of the two fault handlers.
constexpr int kExceptionContinueSearch = 0;
constexpr int kExceptionExecuteHandler = 1;

// Exit code of the runtime handlers (terminate, invalid parameter, pure call).
constexpr int kRuntimeCrashExitCode = 6;

struct ExceptionRecord {
  uint32_t code = 0;
  const void* address = nullptr;  // the faulting instruction
};

// What a fault handler sees; signal and context are null outside a signal.
struct ExceptionPointers {
  const ExceptionRecord* record = nullptr;
  const siginfo_t* signal = nullptr;
  const ucontext_t* context = nullptr;
};

// Reads the folders the handlers will use, because the environment and the
// folder lookup are not safe inside a signal handler. InstallCrashHandlers
// calls it; call it again after LOCALAPPDATA changes.
void PrepareCrashPaths();

// The crash folder, creating the data folder and then the crash folder.
const char* CrashDir();

// Writes basePath + ".txt" (replacing an old one): the nine report lines.
// A null reason is written as "unknown". Fails silently.
void WriteCrashReport(const char* basePath, const char* reason, uint32_t code, const void* address);

// Writes crash_<local time>_pid<pid>.dmp and .txt in the crash folder and
// logs the outcome. Without pointers the dump has no exception and holds the
// calling thread's own registers.
void WriteCrashDump(const ExceptionPointers* pointers, const char* reason, uint32_t code, const void* address);

int OnVectoredException(const ExceptionPointers* pointers);
int OnUnhandledException(const ExceptionPointers* pointers);
[[noreturn]] void OnTerminate();
[[noreturn]] void OnInvalidParameter();
[[noreturn]] void OnPureCall();

// Installs, in this order: the fault handlers (one signal handler on an
// alternate stack of the calling thread, playing both roles), OnTerminate;
// OnPureCall is reached through the program's own __cxa_pure_virtual.
void InstallCrashHandlers();

}  // namespace diag
