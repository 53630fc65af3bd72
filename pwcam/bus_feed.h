// What the camera node shows on each tick: the newest complete frame of the
// frame bus, written into the consumer's buffer in the negotiated layout.
// An unchanged bus repeats its newest frame; before the first frame and
// while the writer is gone the picture is black. The bus is reopened now and
// then while it is missing or its writer is gone, so a restarted Velora is
// found again. Each buffer's picture is named (FeedPicture), so a tick whose
// picture the buffer already holds writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framebus/framebus_reader.h"
#include "pwcam/video_layout.h"

namespace pwcam {

enum class FeedResult {
  kFrame,     // dst holds the bus's newest frame
  kBlack,     // dst holds a black frame: no frame yet or no writer
  kNotReady,  // nothing usable this tick (slot torn or flagged); dst untouched or scrap,
              // as *held says
};

// Which picture a buffer holds, kept by the caller for each buffer. The
// default, "unknown", is always overwritten.
struct FeedPicture {
  enum class Kind : uint8_t { kUnknown, kBlack, kFrame };
  Kind kind = Kind::kUnknown;
  uint64_t epoch = 0;  // the feed's epoch when it was written
  uint64_t frameNo = 0;
  int64_t timestamp = 0;

  bool operator==(const FeedPicture&) const = default;
};

class BusFeed {
 public:
  explicit BusFeed(std::string busName = framebus::FrameBusObjectName());

  // Sizes the private buffers for frames of this layout; the only place that
  // allocates. Pictures written for an earlier layout count as unknown.
  void Configure(const VideoLayout& layout);

  // One tick: makes dst (layout.size bytes) hold the newest picture for the
  // configured layout; *held says what dst holds before and after. dst is
  // left alone when it holds that picture already.
  FeedResult Fill(uint8_t* dst, FeedPicture* held);

  // The bus's nominal frame size (even, fits a slot); false while the bus
  // is missing or has no usable size.
  bool CurrentSize(uint32_t* width, uint32_t* height);

  uint64_t lastFrameNo() const { return lastFrameNo_; }

 private:
  // Opens the bus when it is closed and the retry time has come; drops a
  // writerless bus now and then so that a recreated one is picked up.
  bool EnsureOpen();
  bool ReadDirect(uint8_t* dst, FeedPicture* written);
  bool HoldsNewest(const FeedPicture& held, int32_t latest) const;
  FeedResult Black(uint8_t* dst, FeedPicture* held);
  FeedPicture FramePicture(const framebus::FrameBusFrameInfo& info) const;

  framebus::FrameBusReader reader_;
  VideoLayout layout_;
  FrameConverter converter_;
  std::vector<uint8_t> frame_;  // one bus frame, for frames that need converting
  uint64_t nextOpenMs_ = 0;
  uint64_t writerGoneSinceMs_ = 0;
  uint64_t lastFrameNo_ = 0;
  // Moves on with every new layout and every time the frames stop (writer
  // gone, bus missing, no frame yet), so that a restarted writer, whose
  // frame numbers begin again at 1, never matches a picture of the one
  // before; a restart too quick for any tick to see is told apart by the
  // frames' time stamps.
  uint64_t epoch_ = 1;
  bool showingBlack_ = false;
};

}  // namespace pwcam
