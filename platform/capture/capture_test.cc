#include "platform/capture/capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/capture/synthetic.h"

namespace {

constexpr uint32_t kW = 64, kH = 48;

struct Nv12 {
  std::vector<uint8_t> luma = std::vector<uint8_t>(kW * kH);
  std::vector<uint8_t> chroma = std::vector<uint8_t>(kW * kH / 2);
};

Nv12 Draw(uint64_t frame) {
  Nv12 f;
  FillSyntheticNv12(frame, kW, kH, f.luma.data(), kW, f.chroma.data(), kW);
  return f;
}

TEST(SyntheticPicture, StaysInLimitedRangeAndMoves) {
  Nv12 a = Draw(0), b = Draw(1), later = Draw(40);
  for (uint8_t y : a.luma) {
    EXPECT_GE(y, 16);
    EXPECT_LE(y, 235);
  }
  for (uint8_t c : a.chroma) {
    EXPECT_GE(c, 16);
    EXPECT_LE(c, 240);
  }
  EXPECT_NE(a.luma, b.luma) << "noise moves from frame to frame";
  EXPECT_NE(a.chroma, later.chroma) << "the shape moves";
}

TEST(SyntheticPicture, HasSkinAndADarkShape) {
  Nv12 f = Draw(0);
  int dark = 0, skin = 0;
  for (uint8_t y : f.luma) {
    if (y < 80) ++dark;
    if (y > 120) ++skin;
  }
  EXPECT_GT(dark, 0);
  EXPECT_GT(skin, static_cast<int>(kW * kH / 2));
  // Skin chroma: blue below and red above the neutral 128.
  EXPECT_LT(f.chroma[0], 128);
  EXPECT_GT(f.chroma[1], 128);
}

TEST(CaptureReaderTest, BuiltinSourceDeliversNv12FramesWithRisingTimestamps) {
  CaptureReader reader;
  ASSERT_EQ(reader.CreateSource(std::string(kCaptureDescriptionPrefix) + kCaptureBuiltinDescription), S_OK);
  ASSERT_EQ(reader.CreateReader(), S_OK);
  ASSERT_EQ(reader.SetOutputType(kCaptureFormatNv12, kSyntheticWidth, kSyntheticHeight, 30, 1), S_OK);
  int64_t last = -1;
  for (int i = 0; i < 3; ++i) {
    uint32_t flags = 0;
    const CaptureSample* s = nullptr;
    ASSERT_EQ(reader.ReadSample(&flags, &s), S_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format, kCaptureFormatNv12);
    EXPECT_EQ(s->width, kSyntheticWidth);
    EXPECT_EQ(s->height, kSyntheticHeight);
    EXPECT_NE(s->plane[1], nullptr);
    EXPECT_GT(s->timestamp, last);
    last = s->timestamp;
  }
}

TEST(CaptureReaderTest, SourceFailuresMapToCodes) {
  struct Case {
    const char* link;
    HRESULT hr;
  };
  for (const Case& c : {Case{"gst:no_such_element_anywhere", E_INVALIDARG},
                        Case{"/dev/velora-no-such-camera", kCaptureNotFound}, Case{"", kCaptureNotFound}}) {
    CaptureReader reader;
    EXPECT_EQ(reader.CreateSource(c.link), c.hr) << c.link;
  }
}

TEST(CaptureReaderTest, ReadWithoutReaderFails) {
  CaptureReader reader;
  uint32_t flags = 0;
  const CaptureSample* s = nullptr;
  EXPECT_NE(reader.ReadSample(&flags, &s), S_OK);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
