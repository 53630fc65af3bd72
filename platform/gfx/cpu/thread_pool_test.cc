#include "platform/gfx/cpu/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace gfx::cpu {
namespace {

// Every index runs exactly once, for loops shorter and longer than the
// smallest chunk, one after another on the same pool (a worker waking late
// must not run a finished loop again or mix two loops).
TEST(ThreadPool, RunsEachIndexOnceAcrossManyLoops) {
  for (uint32_t threads : {1u, 2u, 4u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.Size(), threads);
    for (uint32_t round = 0; round < 200; ++round) {
      uint32_t count = round % 50 == 0 ? 0 : (round * 37) % 1200 + 1;
      std::vector<std::atomic<int>> hits(count);
      pool.ParallelFor(count, [&](uint32_t begin, uint32_t end) {
        ASSERT_LE(begin, end);
        ASSERT_LE(end, count);
        for (uint32_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << count << " " << i;
    }
  }
}

}  // namespace
}  // namespace gfx::cpu
