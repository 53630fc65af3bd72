// What the camera node shows on each tick: the newest complete frame of the
// frame bus, written into the consumer's buffer in the negotiated layout.
// Nothing is remembered between ticks, so an unchanged bus repeats its
// newest frame; before the first frame and while the writer is gone the
// picture is black. The bus is reopened now and then while it is missing or
// its writer is gone, so a restarted Velora is found again.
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
  kNotReady,  // nothing usable this tick (slot torn or flagged); dst untouched or scrap
};

class BusFeed {
 public:
  explicit BusFeed(std::string busName = framebus::FrameBusObjectName());

  // Sizes the private buffers for frames of this layout; the only place that
  // allocates.
  void Configure(const VideoLayout& layout);

  // One tick: fills dst (layout.size bytes) for the configured layout.
  FeedResult Fill(uint8_t* dst);

  // The bus's nominal frame size (even, fits a slot); false while the bus
  // is missing or has no usable size.
  bool CurrentSize(uint32_t* width, uint32_t* height);

  uint64_t lastFrameNo() const { return lastFrameNo_; }

 private:
  // Opens the bus when it is closed and the retry time has come; drops a
  // writerless bus now and then so that a recreated one is picked up.
  bool EnsureOpen();
  bool ReadDirect(uint8_t* dst);

  framebus::FrameBusReader reader_;
  VideoLayout layout_;
  FrameConverter converter_;
  std::vector<uint8_t> frame_;  // one bus frame, for frames that need converting
  uint64_t nextOpenMs_ = 0;
  uint64_t writerGoneSinceMs_ = 0;
  uint64_t lastFrameNo_ = 0;
};

}  // namespace pwcam
