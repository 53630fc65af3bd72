/*
 * Captures crashes and leaves evidence in fixed buffers computed ahead of time. A fatal signal
 * reaches one handler that runs both fault roles in turn. Each role writes at most one minidump
 * plus a text report under a base path made from the local time and the pid, logs one line per
 * distinct base, and prints one console line per process. Runtime failures (terminate, pure call,
 * invalid parameter) write only a fixed-name report, log and print a line, then exit.
 * InstallCrashHandlers prepares paths, time offset and dump writer before it hooks any signal.
 */
#include "diag/crash.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "diag/applog.h"
#include "diag/minidump.h"
#include "diag/signalsafe.h"
#include "platform/folders.h"

namespace diag {

namespace {

constexpr size_t kMaxPathBytes = PATH_MAX;
// Room for a full path plus the text around it in a log or console line.
constexpr size_t kMaxLogMessageBytes = kMaxPathBytes + 256;
constexpr size_t kReportBytes = 1024;
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr char kCompiled[] = __DATE__ " " __TIME__;  // e.g. "Dec  8 2026 00:04:48"

struct CrashSignal {
  int signal;
  uint32_t code;
};
// Used both ways: CodeForSignal looks up by signal and IsCrashCode by code. SIGSEGV and SIGBUS
// share a code, so a code does not map back to a single signal. The same table lists the signals
// InstallCrashHandlers hooks.
constexpr CrashSignal kCrashSignals[] = {
    {SIGSEGV, kExceptionAccessViolation},  {SIGBUS, kExceptionAccessViolation},
    {SIGILL, kExceptionIllegalInstruction}, {SIGFPE, kExceptionIntDivideByZero},
    {SIGABRT, kExceptionStackBufferOverrun},
};

// Filled by PrepareCrashPaths so handlers never consult the environment; g_pathsReady records that
// this has happened.
char g_dataDir[kMaxPathBytes];
char g_crashDir[kMaxPathBytes];
bool g_pathsReady = false;
// Each flag lets its role dump at most once per process; the first caller sets it and nothing
// resets it.
std::atomic<int> g_vectoredOnce{0};
std::atomic<int> g_unhandledOnce{0};
// The dump writer works in static buffers: two threads crashing at once
// take turns.
std::atomic_flag g_dumpWriterBusy = ATOMIC_FLAG_INIT;
// sigaltstack is per thread, so this stack serves only the thread that calls InstallCrashHandlers;
// any other thread needs its own to survive a stack overflow.
alignas(16) char g_altStack[kAltStackBytes];
// Both fault roles usually write into the same base path (the same second):
// their shared log line is written once.
char g_loggedBase[kMaxPathBytes];
std::atomic_flag g_loggedBaseBusy = ATOMIC_FLAG_INIT;
std::atomic<int> g_consoleToldOnce{0};

void Log(const SafeText& message) { AppLogWriteSignalSafe(g_dataDir, message.c_str()); }

// True the first time a base path is seen (for the current one only).
bool FirstLineFor(const char* base) {
  while (g_loggedBaseBusy.test_and_set(std::memory_order_acquire)) sched_yield();
  // Only the last base is remembered, so the sequence A, B, A gives true three times; the two
  // roles call back to back, which is the case this must catch.
  bool first = std::strcmp(g_loggedBase, base) != 0;
  if (first) {
    // The copy made here is what the next caller compares against; the spin flag keeps a
    // comparison and a copy from interleaving across threads.
    SafeText keep(g_loggedBase, sizeof g_loggedBase);
    keep.Add(base);
  }
  g_loggedBaseBusy.clear(std::memory_order_release);
  return first;
}

// One console line per process, whichever handler comes first: the user sees
// that the program crashed and where the evidence is.
void TellConsoleOnce(const char* where) {
  // exchange returns the old value, so only the first caller in the process gets past this line.
  if (g_consoleToldOnce.exchange(1) != 0) return;
  char buffer[kMaxLogMessageBytes];
  SafeText line(buffer, sizeof buffer);
  line.Add("[!] 程序崩溃，诊断文件已写入：").Add(where).AddChar('\n');
  WriteAll(STDOUT_FILENO, line.c_str(), line.size());
}

bool IsCrashCode(uint32_t code) {
  for (const CrashSignal& s : kCrashSignals)
    if (s.code == code) return true;
  return false;
}

// A signal not in the table gives 0.
uint32_t CodeForSignal(int signal) {
  for (const CrashSignal& s : kCrashSignals)
    if (s.signal == signal) return s.code;
  return 0;
}

void WriteDumpFile(const char* dumpPath, const ExceptionPointers* pointers, const char* basePath) {
  // The file is opened before the writer lock is taken, so a failed open is logged without waiting
  // for another thread's dump.
  int fd = open(dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    unsigned long err = static_cast<unsigned long>(errno);
    char buffer[kMaxLogMessageBytes];
    SafeText message(buffer, sizeof buffer);
    Log(message.Add("转储文件创建失败 err=").Dec(err).Add(" 路径=").Add(basePath));
    return;
  }
  MinidumpFault fault;
  fault.threadId = gettid();
  // Signal details exist only when OnCrashSignal built the pointers; a direct call leaves these
  // fault fields at their defaults.
  if (pointers && pointers->signal) {
    fault.signal = pointers->signal->si_signo;
    fault.signalCode = pointers->signal->si_code;
    fault.faultAddress = pointers->signal->si_addr;
  }
  if (pointers) fault.context = pointers->context;
  while (g_dumpWriterBusy.test_and_set(std::memory_order_acquire)) sched_yield();
  bool written = WriteMinidump(fd, fault);
  // errno is read right after the writer and before the lock is released, so no later call can
  // replace the error that gets logged.
  unsigned long err = static_cast<unsigned long>(errno);
  g_dumpWriterBusy.clear(std::memory_order_release);
  if (!written) {
    char buffer[kMaxLogMessageBytes];
    SafeText message(buffer, sizeof buffer);
    Log(message.Add("MiniDumpWriteDump 失败 err=").Dec(err));
  }
  close(fd);
}

// Shared end of the runtime handlers: a report named after the handler, no dump and no address,
// then _exit, which runs no destructors or atexit handlers.
[[noreturn]] void EndWithRuntimeReport(const char* name, const char* reason, uint32_t code, const char* logLine) {
  char buffer[kMaxPathBytes];
  SafeText base(buffer, sizeof buffer);
  base.Add(CrashDir()).AddChar('/').Add(name);
  // A path too long for the buffer writes no report, but the log and console lines still follow.
  if (!base.truncated()) WriteCrashReport(base.c_str(), reason, code, nullptr);
  AppLogWriteSignalSafe(g_dataDir, logLine);
  TellConsoleOnce(base.c_str());
  _exit(kRuntimeCrashExitCode);
}

const void* InstructionAddress(const siginfo_t* info, const ucontext_t* uc) {
  // Takes the instruction pointer from the saved x86-64 register context; without a context it
  // falls back to the signal's fault address.
  if (uc) return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  return info ? info->si_addr : nullptr;
}

// Both fault roles, then death by the signal's default action: a hardware
// fault repeats when the handler returns; a sent signal (abort, kill) is
// sent again and arrives once the handler has returned.
void OnCrashSignal(int signal, siginfo_t* info, void* context) {
  // The handler returns to the interrupted code, so errno must look untouched there.
  int savedErrno = errno;
  const auto* uc = static_cast<const ucontext_t*>(context);
  ExceptionRecord record;
  record.code = CodeForSignal(signal);
  record.address = InstructionAddress(info, uc);
  ExceptionPointers pointers;
  pointers.record = &record;
  pointers.signal = info;
  pointers.context = uc;
  // Vectored role first, then unhandled. If both fall in the same second they share one base path,
  // and the second role's files overwrite the first's.
  OnVectoredException(&pointers);
  OnUnhandledException(&pointers);

  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // The default action is restored before returning, so the repeated signal kills the process
  // instead of re-entering this handler.
  sigaction(signal, &fallback, nullptr);
  // When si_code is above zero, the kernel raised the signal for a faulting instruction, which
  // runs again on return and faults again. At zero or below the signal was sent and must be sent
  // again; SIGABRT is always re-sent. The signal stays blocked while its handler runs, so the new
  // one arrives after the return.
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) tgkill(getpid(), gettid(), signal);
  errno = savedErrno;
}

}  // namespace

void PrepareCrashPaths() {
  SafeText data(g_dataDir, sizeof g_dataDir);
  data.Add(platform::LocalAppDataDir().c_str()).Add(platform::kAppDataSubfolder);
  SafeText crash(g_crashDir, sizeof g_crashDir);
  crash.Add(g_dataDir).Add("/crashes");
  g_pathsReady = true;
}

const char* CrashDir() {
  if (!g_pathsReady) PrepareCrashPaths();
  // mkdir is not recursive, so the data folder must come first; errors such as an existing folder
  // are ignored, and each call tries again.
  mkdir(g_dataDir, 0700);
  mkdir(g_crashDir, 0700);
  return g_crashDir;
}

void WriteCrashReport(const char* basePath, const char* reason, uint32_t code, const void* address) {
  char pathBuffer[kMaxPathBytes];
  SafeText path(pathBuffer, sizeof pathBuffer);
  path.Add(basePath).Add(".txt");
  // A cut path would name another file, so nothing is written.
  if (path.truncated()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  CivilTime t = LocalTimeNowSignalSafe();
  char buffer[kReportBytes];
  SafeText r(buffer, sizeof buffer);
  r.Add("product   : ").Add(kProductName).AddChar('\n');
  r.Add("version   : ").Add(kProductVersion).AddChar('\n');
  r.Add("build     : ").Add(kProductBuild).AddChar('\n');
  r.Add("compiled  : ").Add(kCompiled).AddChar('\n');
  // Widths pad with zeros, e.g. month 3 prints as 03.
  r.Add("time      : ").Dec(t.year, 4).AddChar('-').Dec(t.month, 2).AddChar('-').Dec(t.day, 2).AddChar(' ');
  r.Dec(t.hour, 2).AddChar(':').Dec(t.minute, 2).AddChar(':').Dec(t.second, 2).AddChar('\n');
  r.Add("reason    : ").Add(reason ? reason : "unknown").AddChar('\n');
  r.Add("exception : 0x").Hex(code, 8).AddChar('\n');
  r.Add("address   : ").Pointer(address).AddChar('\n');
  r.Add("pid       : ").Dec(static_cast<uint64_t>(getpid())).AddChar('\n');
  WriteAll(fd, r.c_str(), r.size());
  close(fd);
}

void WriteCrashDump(const ExceptionPointers* pointers, const char* reason, uint32_t code, const void* address) {
  CivilTime t = LocalTimeNowSignalSafe();
  char baseBuffer[kMaxPathBytes];
  SafeText base(baseBuffer, sizeof baseBuffer);
  // Base path example: crash folder + "/crash_" + yyyymmdd + "_" + hhmmss + "_pid" + pid, so two
  // dumps of one process in the same second share a base.
  base.Add(CrashDir()).Add("/crash_");
  base.Dec(t.year, 4).Dec(t.month, 2).Dec(t.day, 2).AddChar('_').Dec(t.hour, 2).Dec(t.minute, 2).Dec(t.second, 2);
  base.Add("_pid").Dec(static_cast<uint64_t>(getpid()));

  char dumpBuffer[kMaxPathBytes];
  SafeText dumpPath(dumpBuffer, sizeof dumpBuffer);
  dumpPath.Add(base.c_str()).Add(".dmp");
  // The report is tried even when the dump path is too long, because WriteCrashReport checks its
  // own path.
  if (!dumpPath.truncated()) WriteDumpFile(dumpPath.c_str(), pointers, base.c_str());
  WriteCrashReport(base.c_str(), reason, code, address);

  // The line is logged whether or not the files were written; the second role on the same base
  // adds none.
  if (FirstLineFor(base.c_str())) {
    char buffer[kMaxLogMessageBytes];
    SafeText message(buffer, sizeof buffer);
    message.Add("崩溃已转储：code=0x").Hex(code, 8).Add(" addr=").Pointer(address).Add(" → ").Add(base.c_str());
    Log(message);
  }
  TellConsoleOnce(base.c_str());
}

int OnVectoredException(const ExceptionPointers* pointers) {
  if (!pointers || !pointers->record) return kExceptionContinueSearch;
  const ExceptionRecord& record = *pointers->record;
  int expected = 0;
  // Only a crash code claims the flag, so a breakpoint first leaves the single dump for a later
  // real crash.
  if (IsCrashCode(record.code) && g_vectoredOnce.compare_exchange_strong(expected, 1))
    WriteCrashDump(pointers, "fatal exception (vectored)", record.code, record.address);
  return kExceptionContinueSearch;
}

int OnUnhandledException(const ExceptionPointers* pointers) {
  // Unlike the vectored role, any code dumps here, including 0 when no record is given.
  if (g_unhandledOnce.exchange(1) != 0) return kExceptionExecuteHandler;
  uint32_t code = 0;
  const void* address = nullptr;
  if (pointers && pointers->record) {
    code = pointers->record->code;
    address = pointers->record->address;
  }
  WriteCrashDump(pointers, "unhandled exception", code, address);
  return kExceptionExecuteHandler;
}

void OnTerminate() {
  EndWithRuntimeReport("crash_cpp_terminate", "std::terminate", kExceptionCppTerminate,
                       "崩溃：std::terminate（未捕获异常）");
}

void OnInvalidParameter() {
  EndWithRuntimeReport("crash_invalid_parameter", "invalid CRT parameter", kExceptionInvalidParameter,
                       "崩溃：CRT 参数校验失败");
}

void OnPureCall() {
  EndWithRuntimeReport("crash_purecall", "pure virtual call", kExceptionIllegalInstruction, "崩溃：调用了纯虚函数");
}

void InstallCrashHandlers() {
  PrepareCrashPaths();
  CacheLocalTimeOffset();
  PrepareMinidumpWriter();

  // A stack overflow leaves no stack for the handler; it runs on its own.
  stack_t altStack{};
  altStack.ss_sp = g_altStack;
  altStack.ss_size = sizeof g_altStack;
  sigaltstack(&altStack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK switches to the alternate stack of whichever thread faults, if that thread has
  // registered one.
  for (const CrashSignal& s : kCrashSignals) sigaction(s.signal, &action, nullptr);

  std::set_terminate(OnTerminate);
}

}  // namespace diag

// The C++ runtime calls this for a pure virtual call; ours replaces the
// runtime's default (which aborts without a report).
extern "C" [[noreturn]] void __cxa_pure_virtual() { diag::OnPureCall(); }
