/*
 * Tests the preview path from both ends: the half-size NV12-to-BGRA conversion against worked
 * values and a per-pixel formula, publishing to and copying from the shared slot, the per-frame
 * JPEG cache, the encoder's refusal of empty input, and the self-test file. GetPreviewSlot returns
 * one object for the whole process, so each slot test publishes its own frame first instead of
 * relying on what an earlier test left behind.
 */
#include "console/preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace console {

namespace {

// Builds a uniform frame: the first w*h bytes are luma y, and the next w*h/2 bytes alternate u and
// v, so w and h must be even. Example: 8x6 gives 72 bytes, 48 of luma and 12 chroma pairs.
std::vector<uint8_t> SolidNv12(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, y);
  for (size_t i = static_cast<size_t>(w) * h; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

TEST(PreviewTest, HalfSizeConversionOfNeutralColours) {
  struct Case { uint8_t y; uint8_t expected; };
  // Worked cases for (y - 16) / 219 * 255 + 0.5 with neutral chroma: 126 gives 128.08, so 128; 16
  // gives 0; 235 gives 255. The values 0 and 255 lie outside the limited range and clamp to 0 and
  // 255.
  for (const Case& c : {Case{126, 128}, Case{16, 0}, Case{235, 255}, Case{0, 0}, Case{255, 255}}) {
    SCOPED_TRACE(static_cast<int>(c.y));
    std::vector<uint8_t> frame = SolidNv12(8, 6, c.y, 128, 128), bgra;
    int w = 0, h = 0;
    ASSERT_TRUE(Nv12ToBgraHalf(frame.data(), 8, 6, &bgra, &w, &h));
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 3);
    ASSERT_EQ(bgra.size(), 4u * 3u * 4u);
    for (size_t i = 0; i < bgra.size(); i += 4) {
      EXPECT_EQ(bgra[i], c.expected);
      EXPECT_EQ(bgra[i + 1], c.expected);
      EXPECT_EQ(bgra[i + 2], c.expected);
      EXPECT_EQ(bgra[i + 3], 255);
    }
  }
}

TEST(PreviewTest, HalfSizeConversionAveragesLumaAndReadsItsChromaPair) {
  // 4x2 frame: left 2x2 block luma 16,16,235,235 (mean 125.5); right block red chroma.
  std::vector<uint8_t> f = {16, 235, 126, 126, 235, 16, 126, 126, 128, 128, 90, 240};
  std::vector<uint8_t> bgra;
  int w = 0, h = 0;
  Nv12ToBgraHalf(f.data(), 4, 2, &bgra, &w, &h);
  ASSERT_EQ(w, 2);
  EXPECT_EQ(bgra[0], 128);  // (125.5 - 16) / 219 * 255 + 0.5 = 128
  // The right block has mean luma 126 with U 90 and V 240. Red is 0.502 + 1.5748 * 0.5, which is
  // above 1, so 255. Blue is 0.502 - 1.8556 * 0.17, about 48 once scaled. Bytes 4 to 7 are that
  // pixel's blue, green, red and alpha.
  EXPECT_GT(bgra[6], 200);  // red
  EXPECT_LT(bgra[4], 60);   // little blue
}

// The conversion's formula pixel by pixel, as the reference for the table-driven version.
uint8_t ReferenceByte(float v) {
  if (v < 0.0f) return 0;
  if (v > 1.0f) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

TEST(PreviewTest, HalfSizeConversionMatchesFormulaForAllChroma) {
  // 512x512 luma in a pseudo-random pattern; 256x256 chroma pairs cover every (U, V).
  const int w = 512, h = 512;
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t seed = 12345;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) f[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  uint8_t* uv = f.data() + static_cast<size_t>(w) * h;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Chroma pair x of chroma row y gets U = x and V = y. The output is 256x256, so output pixel
      // (x, y) reads exactly that pair, and all 65536 combinations are checked.
      uv[static_cast<size_t>(y) * w + 2 * x] = static_cast<uint8_t>(x);
      uv[static_cast<size_t>(y) * w + 2 * x + 1] = static_cast<uint8_t>(y);
    }
  std::vector<uint8_t> bgra;
  int ow = 0, oh = 0;
  Nv12ToBgraHalf(f.data(), w, h, &bgra, &ow, &oh);
  int mismatches = 0;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      const uint8_t* r0 = &f[static_cast<size_t>(2 * y) * w + 2 * x];
      const uint8_t* r1 = r0 + w;
      const float ya = static_cast<float>(r0[0] + r0[1] + r1[0] + r1[1]) * 0.25f;
      const float yn = (ya - 16.0f) / 219.0f;
      const float cb = (static_cast<float>(x) - 128.0f) / 224.0f;
      const float cr = (static_cast<float>(y) - 128.0f) / 224.0f;
      const uint8_t expected[4] = {ReferenceByte(yn + 1.8556f * cb), ReferenceByte(yn - 0.1873f * cb - 0.4681f * cr),
                                   ReferenceByte(yn + 1.5748f * cr), 255};
      // Counts pixels, not bytes: any difference in blue, green, red or alpha adds one, and no
      // tolerance is allowed.
      mismatches += std::memcmp(&bgra[(static_cast<size_t>(y) * ow + x) * 4], expected, 4) != 0;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(PreviewTest, PublishIgnoresInvalidFramesAndKeepsTheLast) {
  std::vector<uint8_t> frame = SolidNv12(4, 2, 50, 128, 128), out;
  PublishPreviewFrame(frame.data(), 4, 2);
  // The stamp is read after the only valid publish, so the checks below show that the rejected
  // calls changed neither the frame nor its time stamp.
  const uint64_t t = GetPreviewSlot().publishMs.load();
  PublishPreviewFrame(nullptr, 4, 2);
  PublishPreviewFrame(frame.data(), 0, 2);
  PublishPreviewFrame(frame.data(), 4, -2);
  int w = 0, h = 0;
  ASSERT_TRUE(CopyPreviewFrame(&out, &w, &h));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(GetPreviewSlot().publishMs.load(), t);
}

// Many clients polling one frame cost one encode: the same bytes, shared.
TEST(PreviewTest, JpegIsEncodedOncePerFrame) {
  std::vector<uint8_t> grey = SolidNv12(64, 32, 126, 128, 128), white = SolidNv12(64, 32, 235, 128, 128);
  PublishPreviewFrame(grey.data(), 64, 32);
  const std::shared_ptr<const std::string> first = PreviewJpeg();
  ASSERT_TRUE(first);
  EXPECT_EQ(PreviewJpeg(), first);  // the very same buffer, not a new encode
  PublishPreviewFrame(white.data(), 64, 32);
  const std::shared_ptr<const std::string> second = PreviewJpeg();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(PreviewJpeg(), second);
  PublishPreviewFrame(white.data(), 64, 32);  // a new frame with the same picture is encoded anew
  const std::shared_ptr<const std::string> third = PreviewJpeg();
  // A new publish of the same picture gets a different pointer, because the cache is keyed by
  // frame number, yet the encoded bytes are equal.
  EXPECT_NE(third, second);
  EXPECT_EQ(*third, *second);
}

TEST(PreviewTest, EncodeRejectsEmptyPicture) {
  std::vector<uint8_t> jpeg, bgra(4, 0);
  EXPECT_FALSE(EncodeJpeg(bgra.data(), 0, 1, &jpeg));
  EXPECT_FALSE(EncodeJpeg(nullptr, 1, 1, &jpeg));
}

TEST(PreviewTest, SelfTestWritesDecodableJpeg) {
  char dir[] = "/tmp/velora_preview_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/test.jpg";
  ASSERT_TRUE(RunPreviewSelfTest(path));
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // The 640x360 test picture is halved to 320x180, and the header must report 4:2:0 subsampling.
  ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(sub, TJSAMP_420);
  // A file under a folder that does not exist cannot be written, so the self-test must return
  // false.
  EXPECT_FALSE(RunPreviewSelfTest(std::string(dir) + "/missing/test.jpg"));
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace

}  // namespace console
