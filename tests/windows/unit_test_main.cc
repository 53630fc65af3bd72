// GoogleTest main for the Windows unit tests: COM is started for the whole
// run (the filter creates the system's memory allocator), and the result is
// printed as "N passed, N failed", because Wine cuts exit codes to 8 bits.
#include <gtest/gtest.h>
#include <objbase.h>

#include <cstdio>

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  std::printf("%d passed, %d failed\n", run.successful_test_count(), run.failed_test_count());
  CoUninitialize();
  return result;
}
