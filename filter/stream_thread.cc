#include "filter/stream_thread.h"

#include <cstring>
#include <vector>

#include "filter/module.h"
#include "filter/vcam_log.h"
#include "framebus/framebus_reader.h"
#include "platform/clock.h"
#include "platform/thread_priority.h"

namespace filter {

namespace {

constexpr uint32_t kPassWaitMs = 1;
constexpr uint32_t kPreviousRunPollMs = 10;
constexpr REFERENCE_TIME kSegmentEnd = 0x7FFFFFFFFFFFFFFF;
constexpr double kHundredNsPerSecond = 1e7;
// How long before the last sample's stop time a new frame may go out; its
// start is then the last stop, so time stamps never overlap and run ahead of
// the clock by at most this much.
constexpr REFERENCE_TIME kNewFrameLead = kFrameDuration / 4;

REFERENCE_TIME NowHundredNs() { return static_cast<REFERENCE_TIME>(platform::NowSeconds() * kHundredNsPerSecond); }

struct Counters {
  int opens = 0;
  int reads = 0;
  int deliveries = 0;
  int sizeBad = 0;
  int noBuf = 0;
};

class StreamLoop {
 public:
  StreamLoop(StreamRun& run, VcamThreadLog& log)
      : run_(run), log_(log), reader_(run.busName), scratch_(kStreamScratchBytes, 0), startTime_(NowHundredNs()) {}

  void Pass();
  const Counters& counters() const { return n_; }

 private:
  bool EnsureOpen();
  REFERENCE_TIME StreamTime() const;
  bool NewFrameWaiting() const;
  bool DeliveryDue(bool newFrame) const;
  REFERENCE_TIME NextSampleStart(REFERENCE_TIME now) const;
  bool Deliver(uint32_t size);

  StreamRun& run_;
  VcamThreadLog& log_;
  framebus::FrameBusReader reader_;
  std::vector<uint8_t> scratch_;
  REFERENCE_TIME startTime_;
  bool firstFrame_ = true;
  Counters n_;
  // Pacing: a camera delivers at its frame rate. Each new frame goes out
  // once; the last one is repeated once per frame interval while no new
  // frame arrives.
  bool delivered_ = false;
  uint64_t lastFrameNo_ = 0;
  REFERENCE_TIME lastStop_ = 0;
};

REFERENCE_TIME StreamLoop::StreamTime() const {
  REFERENCE_TIME clockTime = 0;
  if (run_.clock && SUCCEEDED(run_.clock->GetTime(&clockTime))) return clockTime - run_.streamStart;
  return NowHundredNs() - startTime_;
}

// From the newest slot's descriptor, without copying the frame.
bool StreamLoop::NewFrameWaiting() const {
  const uint32_t latest = static_cast<uint32_t>(reader_.Header().latest);
  if (latest >= static_cast<uint32_t>(framebus::kFrameBusSlotCount)) return false;
  return reader_.Slot(static_cast<int>(latest)).frameNo != lastFrameNo_;
}

// Samples follow one another on a grid of frame intervals, so that a pass
// that wakes late, or copies slowly, does not push every later frame back:
// a sample less than a frame behind its slot keeps the slot. Only when
// whole intervals went by without a sample (the thread was held up) does
// the grid start again from now; the frames missed meanwhile are gone, as
// with a camera.
REFERENCE_TIME StreamLoop::NextSampleStart(REFERENCE_TIME now) const {
  if (!delivered_) return now;
  if (now < lastStop_ + kFrameDuration) return lastStop_;
  return now;
}

bool StreamLoop::DeliveryDue(bool newFrame) const {
  if (!delivered_) return true;
  const REFERENCE_TIME now = StreamTime();
  return newFrame ? now >= lastStop_ - kNewFrameLead : now >= lastStop_;
}

bool StreamLoop::EnsureOpen() {
  if (reader_.IsOpen()) return true;
  reader_.Close();
  if (reader_.Open()) {
    framebus::FrameBusHeader header = reader_.Header();
    log_.Write("reader opened, shm=%ux%u", header.width, header.height);
    ++n_.opens;
    return true;
  }
  log_.Write("reader open failed, retry");
  // Waiting on the stop request instead of sleeping lets a stop end the pause.
  run_.WaitForStop(kOpenRetryMs);
  return false;
}

void StreamLoop::Pass() {
  if (!EnsureOpen()) return;
  if (delivered_ && !DeliveryDue(NewFrameWaiting())) return;
  framebus::FrameBusFrameInfo info;
  framebus::FrameBusRead result = reader_.ReadNewest(scratch_.data(), scratch_.size(), &info);
  if (result == framebus::FrameBusRead::kFlagged) return;
  if (result != framebus::FrameBusRead::kFrame) {
    run_.WaitForStop(kPassWaitMs);
    return;
  }
  const uint32_t pinWidth = run_.width.load();
  const uint32_t pinHeight = run_.height.load();
  if (info.width != pinWidth || info.height != pinHeight) {
    if (++n_.sizeBad <= kMaxLoggedMismatches)
      log_.Write("size mismatch: shm %ux%u vs pin %ux%u", info.width, info.height, pinWidth, pinHeight);
    return;
  }
  // The descriptor hinted at a new frame that the copy did not find.
  if (!DeliveryDue(info.frameNo != lastFrameNo_)) return;
  ++n_.reads;
  if (firstFrame_) {
    if (run_.connected) run_.connected->NewSegment(0, kSegmentEnd, 1.0);
    firstFrame_ = false;
  }
  if (Deliver(info.size)) {
    delivered_ = true;
    lastFrameNo_ = info.frameNo;
  }
}

// True when the sample went downstream (whatever Receive answered).
bool StreamLoop::Deliver(uint32_t size) {
  IMediaSample* sample = nullptr;
  if (!run_.allocator || FAILED(run_.allocator->GetBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
    if (++n_.noBuf <= kMaxLoggedBufferFailures)
      // The pointer as the Windows runtime prints %p: 16 upper-case hex digits.
      log_.Write("GetBuffer failed (alloc=%016llX)",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(run_.allocator)));
    return false;
  }
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data || sample->GetSize() < static_cast<LONG>(size)) {
    sample->Release();
    return false;
  }
  std::memcpy(data, scratch_.data(), size);
  sample->SetActualDataLength(static_cast<LONG>(size));
  REFERENCE_TIME start = NextSampleStart(StreamTime());
  REFERENCE_TIME stop = start + kFrameDuration;
  sample->SetTime(&start, &stop);
  lastStop_ = stop;
  ++n_.deliveries;
  if (run_.input) {
    HRESULT hr = run_.input->Receive(sample);
    if (n_.deliveries <= kMaxLoggedDeliveries)
      log_.Write("deliver #%d hr=0x%08X size=%u", n_.deliveries, static_cast<unsigned>(hr), size);
  } else if (n_.deliveries <= kMaxLoggedDeliveries) {
    log_.Write("no input pin!");
  }
  sample->Release();
  return true;
}

// False when this run is stopped first.
bool WaitForPreviousRun(StreamRun& run, std::shared_ptr<StreamRun> previous) {
  if (!previous) return true;
  while (!previous->WaitForDone(kPreviousRunPollMs))
    if (run.WaitForStop(0)) return false;
  return true;
}

}  // namespace

StreamRun::StreamRun(std::string name, IPin* c, IMemInputPin* i, IMemAllocator* a, uint32_t w, uint32_t h,
                     IReferenceClock* k, REFERENCE_TIME s)
    : busName(std::move(name)), connected(c), input(i), allocator(a), clock(k), streamStart(s), width(w), height(h) {
  if (clock) clock->AddRef();
  if (connected) connected->AddRef();
  if (input) input->AddRef();
  if (allocator) allocator->AddRef();
  ++gLiveObjects;
}

StreamRun::~StreamRun() {
  if (clock) clock->Release();
  if (allocator) allocator->Release();
  if (input) input->Release();
  if (connected) connected->Release();
  --gLiveObjects;
}

void StreamRun::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

bool StreamRun::WaitForStop(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return stop_; });
}

void StreamRun::MarkDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool StreamRun::WaitForDone(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

void StreamRun::SetSize(uint32_t w, uint32_t h) {
  width.store(w);
  height.store(h);
}

void RunStreamThread(std::shared_ptr<StreamRun> run, std::shared_ptr<StreamRun> previous) {
  if (!WaitForPreviousRun(*run, std::move(previous))) {
    run->MarkDone();
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A late frame is a visible stutter: the thread goes ahead of the
  // application's ordinary work where the system allows.
  RaiseThisThreadPriority();
  {
    VcamThreadLog log;
    StreamLoop loop(*run, log);
    if (!run->WaitForStop(kPassWaitMs)) {
      do {
        loop.Pass();
      } while (!run->WaitForStop(kPassWaitMs));
    }
    const Counters& n = loop.counters();
    log.Write("exit: open=%d read=%d deliverables=%d sizeBad=%d noBuf=%d", n.opens, n.reads, n.deliveries, n.sizeBad,
              n.noBuf);
  }
  CoUninitialize();
  run->MarkDone();
}

}  // namespace filter
