/*
 * Tests crash capture end to end against a throwaway data folder. Each fixture test points
 * LOCALAPPDATA at a fresh temporary directory and re-reads the cached paths. It then runs the
 * crashing code in a gtest death-test child and inspects what the child left behind. Reports are
 * split into lines and matched against the nine fixed lines, and minidumps are parsed from their
 * stream directory into a DumpSummary. The app log and a redirected stdout are searched for their
 * lines; files from several children in one test pile up unless the test removes the data folder.
 */
#include "diag/crash.h"

#include "diag/textshape_for_test.h"
#include "platform/alt_signal_stack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace diag {

namespace fs = std::filesystem;

// With external linkage, so the compiler cannot know every derived class
// and cannot turn the pure call into a direct call of the only override.
struct PureBase {
  // The call happens while the object is still a PureBase, so Run resolves to the pure function
  // and the runtime calls __cxa_pure_virtual.
  PureBase() { CallRun(); }
  virtual ~PureBase() = default;
  virtual void Run() = 0;
  void CallRun() {
    // The volatile pointer hides the dynamic type from the compiler, so the call stays virtual.
    PureBase* volatile self = this;
    self->Run();
  }
};
struct PureDerived : PureBase {
  void Run() override {}
};

namespace {

std::string ReadFile(const fs::path& path) {
  // A missing file reads as an empty string, which later checks report as a wrong line count.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      // Marks a last line that lacks its newline so exact comparisons fail: "a\nb" gives "a" and
      // "b<no line feed>", and empty text gives no lines.
      lines.push_back(text.substr(pos) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<fs::path> FilesEndingIn(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> files;
  // A missing folder counts as holding no files.
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path());
  }
  // The names carry the time, so sorting puts the older of two files first and back() is the later
  // one.
  std::sort(files.begin(), files.end());
  return files;
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from pos + 1 also counts overlapping matches.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Checks the nine report lines; returns the pid line's value.
std::string ExpectReport(const fs::path& path, const std::string& reason, const std::string& code,
                         const std::string& address) {
  std::vector<std::string> lines = Lines(ReadFile(path));
  EXPECT_EQ(lines.size(), 9u) << path;
  if (lines.size() != 9) return "";
  EXPECT_EQ(lines[0], "product   : Velora");
  EXPECT_EQ(lines[1], "version   : 1.0.1");
  EXPECT_EQ(lines[2], "build     : 2026-12-08 00:04");
  EXPECT_TRUE(HasShape(lines[3], "compiled  : ??? ?# #### ##:##:##")) << lines[3];
  EXPECT_TRUE(HasShape(lines[4], "time      : ####-##-## ##:##:##")) << lines[4];
  EXPECT_EQ(lines[5], "reason    : " + reason);
  EXPECT_EQ(lines[6], "exception : " + code);
  // An empty address skips the exact check for faults whose address varies; the 16-digit shape is
  // still checked on the next line.
  if (!address.empty()) {
    EXPECT_EQ(lines[7], "address   : " + address);
  }
  EXPECT_TRUE(HasShape(lines[7], "address   : XXXXXXXXXXXXXXXX")) << lines[7];
  EXPECT_TRUE(lines[8].size() > 12 && HasShape(lines[8], "pid       : " + std::string(lines[8].size() - 12, '#')))
      << lines[8];
  for (const std::string& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);
  // Twelve characters is the width of the "pid       : " label, so the rest is the pid's digits.
  return lines[8].substr(12);
}

// Reads the fields of a minidump the debugger depends on.
struct DumpSummary {
  bool valid = false;
  uint32_t exceptionThread = 0;
  uint32_t exceptionCode = 0;
  bool hasException = false;
  std::vector<uint32_t> threads;
  uint32_t contextFlags = 0;  // of the last thread read
  uint32_t stackBytes = 0;    // of the last thread read
  bool everyThreadComplete = true;
  uint32_t modules = 0;
  bool hasSystemInfo = false;
};

template <typename T>
T Read(const std::string& d, size_t offset) {
  T v{};
  // An out-of-range read gives a zero value instead of reading past the file's bytes.
  if (offset + sizeof v <= d.size()) std::memcpy(&v, d.data() + offset, sizeof v);
  return v;
}

DumpSummary ReadDump(const fs::path& path) {
  std::string d = ReadFile(path);
  DumpSummary s;
  // A file shorter than the header or without the signature stays invalid.
  if (d.size() < 32 || d.compare(0, 4, "MDMP") != 0) return s;
  // The stream count sits at offset 8 and the directory offset at 12; each directory entry is 12
  // bytes holding type, size and offset.
  uint32_t count = Read<uint32_t>(d, 8), dir = Read<uint32_t>(d, 12);
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = dir + i * 12;
    uint32_t type = Read<uint32_t>(d, e), size = Read<uint32_t>(d, e + 4), rva = Read<uint32_t>(d, e + 8);
    // A stream that reaches past the end stops parsing and leaves valid false.
    if (static_cast<size_t>(rva) + size > d.size()) return s;
    if (type == 6) {
      s.hasException = true;
      s.exceptionThread = Read<uint32_t>(d, rva);
      s.exceptionCode = Read<uint32_t>(d, rva + 8);
    } else if (type == 3) {
      uint32_t n = Read<uint32_t>(d, rva);
      for (uint32_t t = 0; t < n; ++t) {
        // Each thread entry is read as 48 bytes: id at 0, stack size at 32, and at 44 the offset
        // of the register context, whose flags are read 48 bytes in.
        size_t th = rva + 4 + t * 48;
        s.threads.push_back(Read<uint32_t>(d, th));
        s.stackBytes = Read<uint32_t>(d, th + 32);
        s.contextFlags = Read<uint32_t>(d, Read<uint32_t>(d, th + 44) + 48);
        // One thread with no stack or with other flags clears this for the rest of the loop.
        s.everyThreadComplete = s.everyThreadComplete && s.stackBytes > 0 && s.contextFlags == 0x10000B;
      }
    } else if (type == 4) {
      s.modules = Read<uint32_t>(d, rva);
    } else if (type == 7) {
      s.hasSystemInfo = Read<uint16_t>(d, rva) == 9 && Read<uint32_t>(d, rva + 20) == 0x8201;
    }
  }
  s.valid = true;
  return s;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velora_crash_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The crash paths sit in globals filled earlier, so they must be read again after the variable
    // changes.
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    PrepareCrashPaths();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path DataDir() const { return root_ / "Velora"; }
  fs::path Crashes() const { return DataDir() / "crashes"; }
  std::string Log() const { return ReadFile(DataDir() / "Velora.log"); }

  fs::path root_;
};

TEST_F(CrashTest, CrashDirCreatesTheDataAndCrashFolders) {
  // Starting without the data folder shows that CrashDir creates both levels, not only the last.
  ASSERT_FALSE(fs::exists(DataDir()));
  EXPECT_EQ(std::string(CrashDir()), Crashes().string());
  EXPECT_TRUE(fs::is_directory(Crashes()));
}

TEST_F(CrashTest, ReportHasNineLinesAndReplacesAnOldOne) {
  std::string base = std::string(CrashDir()) + "/crash_test";
  WriteCrashReport(base.c_str(), "first", 1, nullptr);
  // The second write must replace the first; the pointer 0x7f00dead12 prints as 0000007F00DEAD12,
  // with 16 upper-case digits.
  WriteCrashReport(base.c_str(), "fatal exception (vectored)", 0xC0000005, reinterpret_cast<void*>(0x7f00dead12));
  std::string pid = ExpectReport(base + ".txt", "fatal exception (vectored)", "0xC0000005", "0000007F00DEAD12");
  EXPECT_EQ(pid, std::to_string(getpid()));
  WriteCrashReport(base.c_str(), nullptr, 0, nullptr);
  ExpectReport(base + ".txt", "unknown", "0x00000000", "0000000000000000");
}

TEST_F(CrashTest, ReportIntoAMissingFolderFailsSilently) {
  WriteCrashReport((root_ / "no" / "such" / "crash").c_str(), "x", 1, nullptr);
  // The report writer creates no folders on its way.
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(CrashTest, RuntimeHandlersWriteAReportALogLineAndExitWith6) {
  struct Case {
    const char* name;
    void (*trigger)();
    const char* file;
    const char* reason;
    const char* code;
    const char* logLine;
  } cases[] = {
      {"terminate", [] { std::thread([] { throw std::runtime_error("left a thread"); }).join(); },
       "crash_cpp_terminate.txt", "std::terminate", "0xE0000001", "崩溃：std::terminate（未捕获异常）"},
      {"pure call", [] { PureDerived d; }, "crash_purecall.txt", "pure virtual call", "0xC000001D",
       "崩溃：调用了纯虚函数"},
      {"invalid parameter", [] { OnInvalidParameter(); }, "crash_invalid_parameter.txt", "invalid CRT parameter",
       "0xC000000D", "崩溃：CRT 参数校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own child, which installs the handlers and triggers the failure.
    // Reports and log lines of earlier cases stay in the folder, which the no-dump check tolerates
    // because none of these cases writes a dump.
    EXPECT_EXIT(
        {
          InstallCrashHandlers();
          c.trigger();
        },
        ::testing::ExitedWithCode(6), "");
    // The runtime handlers pass no address, so it prints as zeros.
    ExpectReport(Crashes() / c.file, c.reason, c.code, "0000000000000000");
    EXPECT_EQ(FilesEndingIn(Crashes(), ".dmp").size(), 0u) << "runtime handlers write no dump";
    // Only the tail is matched: the log writer puts a bracketed prefix before each line and CRLF
    // after it.
    EXPECT_NE(Log().find(std::string("] ") + c.logLine + "\r\n"), std::string::npos) << Log();
  }
}

TEST_F(CrashTest, FatalSignalsWriteBothDumpsAndDieOfTheSignal) {
  struct Case {
    const char* name;
    int signal;
    void (*trigger)();
    const char* code;
  } cases[] = {
      {"bad write", SIGSEGV,
       [] {
         // Not null itself: the undefined-behaviour sanitizer would stop a
         // null store before it faults.
         volatile int* volatile target = reinterpret_cast<int*>(uintptr_t{16});
         *target = 1;
       },
       "0xC0000005"},
      {"abort", SIGABRT, [] { abort(); }, "0xC0000409"},
      {"SIGFPE", SIGFPE, [] { raise(SIGFPE); }, "0xC0000094"},
      {"SIGBUS", SIGBUS, [] { raise(SIGBUS); }, "0xC0000005"},
      {"SIGILL", SIGILL, [] { raise(SIGILL); }, "0xC000001D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is removed so the counts cover only this child; the child recreates the
    // folders through CrashDir.
    fs::remove_all(DataDir());
    EXPECT_EXIT(
        {
          InstallCrashHandlers();
          c.trigger();
        },
        ::testing::KilledBySignal(c.signal), "");
    // Both dumps share a base path when they fall in the same second.
    std::vector<fs::path> reports = FilesEndingIn(Crashes(), ".txt");
    std::vector<fs::path> dumps = FilesEndingIn(Crashes(), ".dmp");
    // There is one pair of files when both roles fell in the same second and shared a base, and
    // two pairs otherwise.
    ASSERT_GE(reports.size(), 1u);
    ASSERT_LE(reports.size(), 2u);
    EXPECT_EQ(dumps.size(), reports.size());
    // The later base, or the shared one after overwriting, belongs to the unhandled role, which
    // runs second.
    std::string pid = ExpectReport(reports.back(), "unhandled exception", c.code, "");
    if (reports.size() == 2) ExpectReport(reports.front(), "fatal exception (vectored)", c.code, "");
    // One line per dump pair: the two roles share it when they share the base.
    EXPECT_EQ(CountOccurrences(Log(), std::string("崩溃已转储：code=") + c.code + " addr="), reports.size()) << Log();

    DumpSummary s = ReadDump(dumps.back());
    ASSERT_TRUE(s.valid);
    EXPECT_TRUE(s.hasSystemInfo);
    ASSERT_TRUE(s.hasException);
    // The dump records the signal number, not the code printed in the report.
    EXPECT_EQ(s.exceptionCode, static_cast<uint32_t>(c.signal));
    EXPECT_EQ(std::to_string(s.exceptionThread), pid) << "the death-test child crashed on its main thread";
    // The child runs only its main thread, so the dump lists just that thread.
    EXPECT_EQ(s.threads, std::vector<uint32_t>{s.exceptionThread});
    EXPECT_EQ(s.contextFlags, 0x10000Bu);
    EXPECT_GT(s.stackBytes, 0u);
    EXPECT_GT(s.modules, 0u);
  }
}

TEST_F(CrashTest, DumpHoldsEveryThreadWithRegistersAndStack) {
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        std::vector<std::thread> sleepers;
        for (int i = 0; i < 3; ++i) sleepers.emplace_back([] {
          // pause keeps the sleepers alive but idle until the signal kills the process.
          for (;;) pause();
        });
        // Give them time to reach pause(); a thread not yet there is still dumped.
        usleep(100 * 1000);
        raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "");
  std::vector<fs::path> dumps = FilesEndingIn(Crashes(), ".dmp");
  ASSERT_FALSE(dumps.empty());
  DumpSummary s = ReadDump(dumps.back());
  ASSERT_TRUE(s.valid);
  // Three sleepers plus the main thread.
  ASSERT_EQ(s.threads.size(), 4u);
  EXPECT_EQ(s.threads[0], s.exceptionThread) << "the crashing thread comes first";
  EXPECT_TRUE(s.everyThreadComplete);
}

TEST_F(CrashTest, EachFaultHandlerDumpsOnceAndOnlyForCrashCodes) {
  // The handlers are called directly, outside any signal, so the pointers carry neither signal
  // information nor a register context.
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        ExceptionRecord record;
        ExceptionPointers pointers;
        pointers.record = &record;
        record.code = 0x80000003;  // a breakpoint is not a crash
        OnVectoredException(&pointers);
        record.code = kExceptionAccessViolation;
        record.address = reinterpret_cast<void*>(0x1000);
        bool results = OnVectoredException(&pointers) == kExceptionContinueSearch &&
                       OnVectoredException(&pointers) == kExceptionContinueSearch &&
                       OnUnhandledException(&pointers) == kExceptionExecuteHandler &&
                       OnUnhandledException(&pointers) == kExceptionExecuteHandler;
        std::exit(results ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The two roles leave one or two dumps depending on the second, each with one log line, and the
  // breakpoint code leaves no trace at all.
  std::vector<fs::path> dumps = FilesEndingIn(Crashes(), ".dmp");
  EXPECT_EQ(CountOccurrences(Log(), "崩溃已转储：code=0xC0000005 addr=0000000000001000 → "), dumps.size()) << Log();
  EXPECT_EQ(CountOccurrences(Log(), "code=0x80000003"), 0u);
  ASSERT_FALSE(dumps.empty());
  DumpSummary s = ReadDump(dumps.back());
  ASSERT_TRUE(s.valid);
  EXPECT_FALSE(s.hasException) << "no signal, no exception stream";
  EXPECT_EQ(s.threads.size(), 1u) << "the calling thread with its own registers";
  EXPECT_GT(s.stackBytes, 0u);
}

// Recurses until the thread's stack is gone; the frame cannot be optimised
// into a loop because every level keeps a buffer alive across the call, and
// the limit (never reached) is hidden from the compiler.
volatile int gOverflowLimit = 1 << 30;
int Overflow(int depth) {
  // Each level keeps 4096 bytes live across its recursive call, so the stack runs out long before
  // the limit.
  volatile char buffer[4096];
  buffer[0] = static_cast<char>(depth);
  if (depth >= gOverflowLimit) return buffer[0];
  return Overflow(depth + 1) + buffer[0];
}

TEST_F(CrashTest, StackOverflowOnAWorkerThreadLeavesReportDumpLogAndOneConsoleLine) {
  const fs::path console = root_ / "console.txt";
  // In the child, stdout goes to a file so the console line can be counted.
  EXPECT_EXIT(
      {
        int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        InstallCrashHandlers();
        std::thread worker([] {
          // The stack set up by InstallCrashHandlers belongs to the main thread, so without this
          // the handler would have no stack to run on after this thread overflows.
          platform::AltSignalStack altStack;
          Overflow(0);
        });
        worker.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::vector<fs::path> reports = FilesEndingIn(Crashes(), ".txt");
  std::vector<fs::path> dumps = FilesEndingIn(Crashes(), ".dmp");
  ASSERT_FALSE(reports.empty()) << "the handler must run on the worker's own signal stack";
  EXPECT_EQ(dumps.size(), reports.size());
  ExpectReport(reports.back(), "unhandled exception", "0xC0000005", "");
  DumpSummary s = ReadDump(dumps.back());
  ASSERT_TRUE(s.valid);
  ASSERT_TRUE(s.hasException);
  // The faulting worker plus the main thread waiting in join.
  EXPECT_EQ(s.threads.size(), 2u);
  EXPECT_EQ(s.threads[0], s.exceptionThread);
  EXPECT_EQ(CountOccurrences(Log(), "崩溃已转储：code=0xC0000005"), reports.size()) << Log();
  const std::string out = ReadFile(console);
  // Both roles ran, yet only one console line appears.
  EXPECT_EQ(CountOccurrences(out, "[!] 程序崩溃，诊断文件已写入：" + Crashes().string() + "/crash_"), 1u) << out;
}

TEST_F(CrashTest, RuntimeHandlerTellsTheConsoleOnce) {
  const fs::path console = root_ / "console.txt";
  EXPECT_EXIT(
      {
        int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        InstallCrashHandlers();
        OnInvalidParameter();
      },
      ::testing::ExitedWithCode(6), "");
  // The exact content is the report's base path without its extension, followed by one newline.
  EXPECT_EQ(ReadFile(console), "[!] 程序崩溃，诊断文件已写入：" + (Crashes() / "crash_invalid_parameter").string() + "\n");
}

TEST(AltSignalStack, EachThreadGetsItsOwnAndLeavesNoneBehind) {
  auto current = [] {
    stack_t s{};
    sigaltstack(nullptr, &s);
    return s;
  };
  auto disabled = [&] { return (current().ss_flags & SS_DISABLE) != 0; };
  std::thread([&] {
    // The sanitizers' runtime gives every thread a stack of its own; that
    // one is kept.
    const bool hadOne = !disabled();
    {
      platform::AltSignalStack altStack;
      // The wrapper installs a stack only when the thread had none, and active() reports whether
      // it did.
      EXPECT_EQ(altStack.active(), !hadOne);
      EXPECT_FALSE(disabled());
      if (!hadOne) {
        EXPECT_EQ(current().ss_size, platform::kAltSignalStackBytes);
      }
      platform::AltSignalStack nested;
      EXPECT_FALSE(nested.active()) << "an existing stack is kept";
    }
    // Leaving the scope switches off only a stack the wrapper itself installed.
    EXPECT_EQ(disabled(), !hadOne) << "ours is switched off before its memory is freed";
    // The free functions must pair up the same way as the scoped wrapper.
    platform::EnterAltSignalStack();
    EXPECT_FALSE(disabled());
    platform::LeaveAltSignalStack();
    EXPECT_EQ(disabled(), !hadOne);
  }).join();
}

TEST_F(CrashTest, UnwritableCrashFolderIsLoggedAndTheReportStillTried) {
  fs::create_directories(DataDir());
  { std::ofstream(Crashes()) << "a file where the folder should be"; }
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        WriteCrashDump(nullptr, "test", 1, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(Log().find("转储文件创建失败 err=20 路径=" + Crashes().string() + "/crash_"), std::string::npos) << Log();
  // The summary line is logged even though neither the dump nor the report could be written.
  EXPECT_NE(Log().find("崩溃已转储：code=0x00000001 addr=0000000000000000 → "), std::string::npos);
}

}  // namespace

}  // namespace diag
