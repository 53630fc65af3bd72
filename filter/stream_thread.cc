#include "filter/stream_thread.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "filter/module.h"
#include "filter/vcam_log.h"
#include "framebus/framebus_reader.h"

namespace {

constexpr uint32_t kPassWaitMs = 1;
constexpr REFERENCE_TIME kSegmentEnd = 0x7FFFFFFFFFFFFFFF;

REFERENCE_TIME NowHundredNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return static_cast<REFERENCE_TIME>(seconds * 10000000.0);
}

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
  void Deliver(uint32_t size);

  StreamRun& run_;
  VcamThreadLog& log_;
  FrameBusReader reader_;
  std::vector<uint8_t> scratch_;
  REFERENCE_TIME startTime_;
  bool firstFrame_ = true;
  Counters n_;
};

bool StreamLoop::EnsureOpen() {
  if (reader_.IsOpen()) return true;
  reader_.Close();
  if (reader_.Open()) {
    FrameBusHeader header = reader_.Header();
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
  FrameBusFrameInfo info;
  FrameBusRead result = reader_.ReadNewest(scratch_.data(), scratch_.size(), &info);
  if (result == FrameBusRead::kFlagged) return;
  if (result != FrameBusRead::kFrame) {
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
  ++n_.reads;
  if (firstFrame_) {
    if (run_.connected) run_.connected->NewSegment(0, kSegmentEnd, 1.0);
    firstFrame_ = false;
  }
  Deliver(info.size);
}

void StreamLoop::Deliver(uint32_t size) {
  IMediaSample* sample = nullptr;
  if (!run_.allocator || FAILED(run_.allocator->GetBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
    if (++n_.noBuf <= kMaxLoggedBufferFailures)
      log_.Write("GetBuffer failed (alloc=%p)", static_cast<void*>(run_.allocator));
    return;
  }
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data || sample->GetSize() < static_cast<LONG>(size)) {
    sample->Release();
    return;
  }
  std::memcpy(data, scratch_.data(), size);
  sample->SetActualDataLength(static_cast<LONG>(size));
  REFERENCE_TIME start = NowHundredNs() - startTime_;
  REFERENCE_TIME stop = start + kFrameDuration;
  sample->SetTime(&start, &stop);
  ++n_.deliveries;
  if (run_.input) {
    HRESULT hr = run_.input->Receive(sample);
    if (n_.deliveries <= kMaxLoggedDeliveries)
      log_.Write("deliver #%d hr=0x%08X size=%u", n_.deliveries, static_cast<unsigned>(hr), size);
  } else if (n_.deliveries <= kMaxLoggedDeliveries) {
    log_.Write("no input pin!");
  }
  sample->Release();
}

}  // namespace

StreamRun::StreamRun(std::string name, IPin* c, IMemInputPin* i, IMemAllocator* a, uint32_t w, uint32_t h)
    : busName(std::move(name)), connected(c), input(i), allocator(a), width(w), height(h) {
  if (connected) connected->AddRef();
  if (input) input->AddRef();
  if (allocator) allocator->AddRef();
  ++gLiveObjects;
}

StreamRun::~StreamRun() {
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

void RunStreamThread(std::shared_ptr<StreamRun> run) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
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
