/*
 * Checks FrameStats against worked numbers: the report for frames timed 1 to 100 ms, when the
 * warm-up frames are cut from the steady-state samples, the zeros given with no frames, and the
 * cap on stored samples.
 */
#include "host/frame_stats.h"

#include <gtest/gtest.h>

namespace host {

namespace {

TEST(FrameStats, ReportOfOneToHundredMilliseconds) {
  FrameStats s;
  // The 100 frames sum to 5050 ms, so avg is 50.50. 100 frames in 10 s gives 10.0 fps. The steady
  // state drops the first kWarmUpFrames, which leaves n=70.
  for (int i = 1; i <= 100; ++i) s.AddFrame(i);
  EXPECT_EQ(s.Report(10.0),
            "\n===== 生产端 =====\n"
            "投递帧   100 帧（10.0 fps）\n"
            "读回+打包 avg 50.50 ms / max 100.00 ms\n"
            "全部帧  n=100  p50 51.00  p95 95.00  p99 99.00  max 100.00 ms\n"
            "稳态帧  n=70  p50 66.00  p95 97.00  p99 99.00  max 100.00 ms\n");
}

TEST(FrameStats, SteadyStateLeavesOutTheFirstThirtyOnlyWhenMoreExist) {
  FrameStats thirty;
  for (int i = 1; i <= 30; ++i) thirty.AddFrame(i);
  EXPECT_EQ(thirty.SteadyStateSamples().size(), 30u);

  FrameStats thirtyOne;
  for (int i = 1; i <= 31; ++i) thirtyOne.AddFrame(i);
  ASSERT_EQ(thirtyOne.SteadyStateSamples().size(), 1u);
  // The 31 frames sum to 496 ms, so avg is 16.00. The only steady sample is the 31st, so every
  // steady figure is 31.00.
  EXPECT_EQ(thirtyOne.LogSummary(), "结束：帧 31，avg 16.00，稳态 p50 31.00 p95 31.00 p99 31.00 max 31.00");
}

TEST(FrameStats, NoFrameGivesZeros) {
  FrameStats s;
  EXPECT_EQ(s.Report(2.0),
            "\n===== 生产端 =====\n"
            "投递帧   0 帧（0.0 fps）\n"
            "读回+打包 avg 0.00 ms / max 0.00 ms\n"
            "全部帧  n=0  p50 0.00  p95 0.00  p99 0.00  max 0.00 ms\n"
            "稳态帧  n=0  p50 0.00  p95 0.00  p99 0.00  max 0.00 ms\n");
}

TEST(FrameStats, SamplesAreCappedButCountsAreNot) {
  FrameStats s;
  for (int i = 0; i < 70000; ++i) s.AddFrame(i < 60000 ? 1.0 : 3.0);
  EXPECT_EQ(s.frames(), 70000u);
  EXPECT_EQ(s.samples().size(), 60000u);
  // The average is taken over all 70000 frames, even though only the first 60000 samples are
  // stored.
  EXPECT_DOUBLE_EQ(s.average(), (60000.0 + 30000.0) / 70000.0);
  EXPECT_DOUBLE_EQ(s.maximum(), 3.0);
  s.CountUntimedFrame();
  EXPECT_EQ(s.frames(), 70001u);
}

}  // namespace

}  // namespace host
