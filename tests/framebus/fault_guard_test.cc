// The bus fault guard beside Velora's crash handler, which catches SIGBUS
// too: a fault inside a guarded step on the guarded region becomes a failed
// step and leaves no crash report; every other SIGBUS still reaches the
// crash handler (or the default action), whichever was installed first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "diag/crash.h"
#include "framebus/fault_guard.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPage = 4096;
constexpr size_t kMappedBytes = 2 * kPage;

// Two pages of a file, mapped; Cut() takes the file away underneath, so
// that touching the mapping raises SIGBUS, as a shrunk bus does.
struct ShrinkableMapping {
  explicit ShrinkableMapping(const fs::path& file) {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, kMappedBytes) != 0) return;
    void* p = mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) bytes = static_cast<uint8_t*>(p);
  }
  ~ShrinkableMapping() {
    if (bytes) munmap(bytes, kMappedBytes);
    if (fd >= 0) close(fd);
  }
  bool Cut() { return ftruncate(fd, 0) == 0; }

  int fd = -1;
  uint8_t* bytes = nullptr;
};

uint8_t ReadGuarded(const ShrinkableMapping& m, const void* region, bool* ok) {
  volatile uint8_t value = 0;
  *ok = framebus::RunWithBusFaultGuard(region, kMappedBytes, [&] { value = m.bytes[kPage]; });
  return value;
}

class FaultGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora_guard_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    diag::PrepareCrashPaths();
  }
  void TearDown() override { fs::remove_all(root_); }

  size_t CrashReports() const {
    const fs::path dir = root_ / "Velora" / "crashes";
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".txt";
    return n;
  }

  fs::path root_;
};

TEST_F(FaultGuardTest, GuardedFaultIsAFailedStepAndLeavesNoReport) {
  // Either order of installation: the guard put in place again afterwards
  // (as every bus Create and Open does) takes its place in front.
  for (bool crashHandlerFirst : {true, false}) {
    SCOPED_TRACE(crashHandlerFirst ? "crash handler first" : "guard first");
    EXPECT_EXIT(
        {
          if (crashHandlerFirst) diag::InstallCrashHandlers();
          framebus::InstallBusFaultGuard();
          if (!crashHandlerFirst) {
            diag::InstallCrashHandlers();
            framebus::InstallBusFaultGuard();
          }
          ShrinkableMapping m(root_ / "object");
          if (!m.bytes) _exit(10);
          bool ok = false;
          m.bytes[kPage] = 7;
          if (ReadGuarded(m, m.bytes, &ok) != 7 || !ok) _exit(11);
          if (!m.Cut()) _exit(12);
          // Twice: the first recovery must leave SIGBUS deliverable.
          for (int i = 0; i < 2; ++i) {
            ReadGuarded(m, m.bytes, &ok);
            if (ok) _exit(13);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(CrashReports(), 0u);
  }
}

TEST_F(FaultGuardTest, EveryOtherBusErrorStillReachesTheCrashHandler) {
  struct Case {
    const char* what;
    void (*trigger)(ShrinkableMapping& m);
  } cases[] = {
      {"fault outside any guarded step",
       [](ShrinkableMapping& m) { static_cast<void>(*static_cast<volatile uint8_t*>(m.bytes + kPage)); }},
      {"guarded step faulting outside its region",
       [](ShrinkableMapping& m) {
         static uint8_t elsewhere[16];
         bool ok = true;
         ReadGuarded(m, elsewhere, &ok);
       }},
      {"SIGBUS sent during a guarded step",
       [](ShrinkableMapping& m) {
         framebus::RunWithBusFaultGuard(m.bytes, kMappedBytes, [] { raise(SIGBUS); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "Velora");
    EXPECT_EXIT(
        {
          diag::InstallCrashHandlers();
          framebus::InstallBusFaultGuard();
          ShrinkableMapping m(root_ / "object");
          if (!m.bytes || !m.Cut()) _exit(10);
          c.trigger(m);
          _exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_GE(CrashReports(), 1u) << "the crash handler wrote its report";
  }
}

TEST_F(FaultGuardTest, WithoutAnotherHandlerTheDefaultActionEndsTheProcess) {
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);  // also in front of a sanitizer's own handler
        framebus::InstallBusFaultGuard();
        ShrinkableMapping m(root_ / "object");
        if (!m.bytes || !m.Cut()) _exit(10);
        static_cast<void>(*static_cast<volatile uint8_t*>(m.bytes));
        _exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EQ(CrashReports(), 0u);
}

}  // namespace
