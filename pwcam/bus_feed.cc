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
  ++epoch_;
  showingBlack_ = false;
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

FeedPicture BusFeed::FramePicture(const framebus::FrameBusFrameInfo& info) const {
  return {FeedPicture::Kind::kFrame, epoch_, info.frameNo, info.timestamp};
}

// The newest slot still holds the frame the buffer shows: its descriptor
// names that frame, and no write began or ended while it was read.
bool BusFeed::HoldsNewest(const FeedPicture& held, int32_t latest) const {
  if (held.kind != FeedPicture::Kind::kFrame || held.epoch != epoch_) return false;
  if (latest < 0 || latest >= framebus::kFrameBusSlotCount) return false;
  const framebus::FrameBusSlot slot = reader_.Slot(latest);
  if ((slot.seq & 1) != 0 || slot.flags != 0 || slot.frameNo != held.frameNo || slot.timestamp != held.timestamp)
    return false;
  return reader_.Slot(latest).seq == slot.seq;
}

FeedResult BusFeed::Black(uint8_t* dst, FeedPicture* held) {
  if (!showingBlack_) ++epoch_;
  showingBlack_ = true;
  const FeedPicture black{FeedPicture::Kind::kBlack, epoch_, 0, 0};
  if (*held != black) FillBlack(layout_, dst);
  *held = black;
  return FeedResult::kBlack;
}

// The common case, a packed NV12 frame of the bus's own size: read straight
// into the consumer's buffer, one copy in all.
bool BusFeed::ReadDirect(uint8_t* dst, FeedPicture* written) {
  if (!IsPackedNv12(layout_)) return false;
  const framebus::FrameBusHeader header = reader_.Header();
  if (header.latest < 0 || header.latest >= framebus::kFrameBusSlotCount) return false;
  const framebus::FrameBusSlot hint = reader_.Slot(header.latest);
  if (hint.width != layout_.width || hint.height != layout_.height) return false;
  framebus::FrameBusFrameInfo info;
  // From here on dst may hold part of a frame, whatever the outcome.
  *written = FeedPicture{};
  if (reader_.ReadNewest(dst, layout_.size, &info) != framebus::FrameBusRead::kFrame || !SameSize(info, layout_)) return false;
  *written = FramePicture(info);
  lastFrameNo_ = info.frameNo;
  return true;
}

FeedResult BusFeed::Fill(uint8_t* dst, FeedPicture* held) {
  if (!EnsureOpen()) return Black(dst, held);
  const framebus::FrameBusHeader header = reader_.Header();
  if (header.alive == 0) return Black(dst, held);
  if (HoldsNewest(*held, header.latest)) return FeedResult::kFrame;
  if (ReadDirect(dst, held)) {
    showingBlack_ = false;
    return FeedResult::kFrame;
  }
  framebus::FrameBusFrameInfo info;
  switch (reader_.ReadNewest(frame_.data(), frame_.size(), &info)) {
    case framebus::FrameBusRead::kFrame:
      converter_.Convert(frame_.data(), info.width, info.height, layout_, dst);
      *held = FramePicture(info);
      lastFrameNo_ = info.frameNo;
      showingBlack_ = false;
      return FeedResult::kFrame;
    case framebus::FrameBusRead::kNotOpen:
    case framebus::FrameBusRead::kNoFrameYet:
      return Black(dst, held);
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
