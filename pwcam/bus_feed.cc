#include "pwcam/bus_feed.h"

#include <utility>

#include "platform/clock.h"

namespace pwcam {

namespace {

// The filter retries a missing bus every 200 ms; a camera that runs for
// hours without Velora needs no more than one look a second.
constexpr uint64_t kReopenIntervalMs = 1000;

bool SameSize(const framebus::FrameBusFrameInfo& info, const VideoLayout& layout) {
  return info.width == layout.width && info.height == layout.height;
}

}  // namespace

BusFeed::BusFeed(std::string busName) : reader_(std::move(busName)) {}

void BusFeed::Configure(const VideoLayout& layout) {
  layout_ = layout;
  converter_.Reserve(layout);
  if (frame_.size() < framebus::kFrameBusSlotPayloadBytes) frame_.resize(framebus::kFrameBusSlotPayloadBytes);
}

bool BusFeed::EnsureOpen() {
  const uint64_t now = platform::TickMs();
  if (reader_.IsOpen()) {
    if (reader_.Header().alive != 0) {
      writerGoneSinceMs_ = 0;
      return true;
    }
    if (writerGoneSinceMs_ == 0) writerGoneSinceMs_ = now;
    if (now - writerGoneSinceMs_ < kReopenIntervalMs) return true;
    reader_.Close();
    writerGoneSinceMs_ = 0;
    nextOpenMs_ = 0;
  }
  if (now < nextOpenMs_) return false;
  if (reader_.Open()) return true;
  nextOpenMs_ = now + kReopenIntervalMs;
  return false;
}

// The common case, a packed NV12 frame of the bus's own size: read straight
// into the consumer's buffer, one copy in all.
bool BusFeed::ReadDirect(uint8_t* dst) {
  if (!IsPackedNv12(layout_)) return false;
  const framebus::FrameBusHeader header = reader_.Header();
  if (header.latest < 0 || header.latest >= framebus::kFrameBusSlotCount) return false;
  const framebus::FrameBusSlot hint = reader_.Slot(header.latest);
  if (hint.width != layout_.width || hint.height != layout_.height) return false;
  framebus::FrameBusFrameInfo info;
  if (reader_.ReadNewest(dst, layout_.size, &info) != framebus::FrameBusRead::kFrame || !SameSize(info, layout_)) return false;
  lastFrameNo_ = info.frameNo;
  return true;
}

FeedResult BusFeed::Fill(uint8_t* dst) {
  if (!EnsureOpen() || reader_.Header().alive == 0) {
    FillBlack(layout_, dst);
    return FeedResult::kBlack;
  }
  if (ReadDirect(dst)) return FeedResult::kFrame;
  framebus::FrameBusFrameInfo info;
  switch (reader_.ReadNewest(frame_.data(), frame_.size(), &info)) {
    case framebus::FrameBusRead::kFrame:
      converter_.Convert(frame_.data(), info.width, info.height, layout_, dst);
      lastFrameNo_ = info.frameNo;
      return FeedResult::kFrame;
    case framebus::FrameBusRead::kNotOpen:
    case framebus::FrameBusRead::kNoFrameYet:
      FillBlack(layout_, dst);
      return FeedResult::kBlack;
    case framebus::FrameBusRead::kNoCompleteSlot:
    case framebus::FrameBusRead::kFlagged:
      break;
  }
  return FeedResult::kNotReady;
}

bool BusFeed::CurrentSize(uint32_t* width, uint32_t* height) {
  if (!EnsureOpen()) return false;
  // The nominal size: it changes only when Velora opens another camera,
  // not with every odd frame.
  const framebus::FrameBusHeader header = reader_.Header();
  const uint32_t w = header.width & ~1u, h = header.height & ~1u;
  if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h * 3 / 2 > framebus::kFrameBusSlotPayloadBytes) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace pwcam
