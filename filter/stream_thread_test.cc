// The stream thread against a real shared section, with the filter built
// through its class factory and connected to a capturing-side input pin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/media_type.h"
#include "filter/module.h"
#include "filter/server.h"
#include "filter/vcam_log.h"
#include "framebus/framebus_layout.h"
#include "framebus/framebus_writer.h"
#include "framebus/shared_section.h"
#include "platform/dshow/capture_pin.h"
#include "platform/scheduling_probe.h"
#include "platform/test_env.h"
#include "platform/thread_priority.h"

namespace filter {

namespace {

constexpr int kWaitSeconds = 30;

uint8_t PatternByte(uint64_t frame, size_t i) { return static_cast<uint8_t>(frame * 31 + i * 7 + (i >> 11)); }

std::vector<uint8_t> PatternFrame(uint64_t frame, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = PatternByte(frame, i);
  return v;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l == text;
  return n;
}

int CountLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct ExitCounts {
  int open = -1, read = -1, deliverables = -1, sizeBad = -1, noBuf = -1;
};

bool ParseExit(const std::string& line, ExitCounts* c) {
  int used = 0;
  return std::sscanf(line.c_str(), "exit: open=%d read=%d deliverables=%d sizeBad=%d noBuf=%d%n", &c->open, &c->read,
                     &c->deliverables, &c->sizeBad, &c->noBuf, &used) == 5 &&
         static_cast<size_t>(used) == line.size();
}

// The rate checks judge the filter only while the machine lets this process
// run: a stream thread held back for a frame interval loses that frame,
// whatever the filter does (under Wine on two cores with six busy loops
// beside it, 29-50 instead of 90 samples in 3 s, and a few a second when
// repeating).
bool MachineHeldUsBack(const SchedulingProbe& probe) {
  if (probe.HeldBackFrames() == 0) return false;
  std::cout << "rate not judged: the machine held the test back for " << probe.HeldBackFrames()
            << " frame intervals\n";
  return true;
}

// The downstream pin holding the stream thread in Receive: every sample
// waits there (at most 60 s) until Release. Samples after the first are
// counted.
class HeldReceive {
 public:
  HRESULT Receive() {
    std::unique_lock<std::mutex> lock(m_);
    if (entered_) {
      ++later_;
    } else {
      entered_ = true;
      cv_.notify_all();
    }
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return S_OK;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(kWaitSeconds), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  int Later() const { return later_.load(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  std::atomic<int> later_{0};
};

struct Received {
  REFERENCE_TIME start, stop;
  bool matchesSomeFrame;
  int priority;  // of the thread that delivered the sample
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTestFolder("velora_stream");
    ASSERT_FALSE(dir_.empty());
    bus_ = "/VeloraStreamTest." + std::to_string(platform::TestProcessId()) + "." + std::to_string(counter_++);
    platform::SetTestEnv("LOCALAPPDATA", dir_.c_str());
    platform::SetTestEnv("BEAUTY_TEST_FRAMEBUS", bus_.c_str());
    IClassFactory* f = nullptr;
    ASSERT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter_)), S_OK);
    ASSERT_EQ(filter_->FindPin(WIDE("Output"), &pin_), S_OK);
  }
  void TearDown() override {
    StopPublishing();
    if (filter_) {
      filter_->Stop();
      pin_->Disconnect();
      pin_->Release();
      EXPECT_EQ(filter_->Release(), 0u);
    }
    if (input_) input_->Release();
    EXPECT_EQ(CanUnloadServer(), S_OK);
    framebus::RemoveSharedSection(bus_);
    platform::UnsetTestEnv("LOCALAPPDATA");
    platform::UnsetTestEnv("BEAUTY_TEST_FRAMEBUS");
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> Log() { return ReadLines(VcamDebugLogPath()); }
  bool LogHas(const std::string& text, int times = 1) {
    return WaitUntil([&] { return CountLines(Log(), text) >= times; });
  }

  void Connect(uint32_t width, uint32_t height) {
    input_ = CaptureInputPin::Create([this](IMediaSample* s) { return OnSample(s); });
    AM_MEDIA_TYPE* mt = CreateNv12MediaType(width, height, 30, 1);
    IAMStreamConfig* config = nullptr;
    ASSERT_EQ(pin_->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
    ASSERT_EQ(config->SetFormat(mt), S_OK);
    config->Release();
    DeleteMediaType(mt);
    ASSERT_EQ(pin_->Connect(input_, nullptr), S_OK);
  }

  // Publishes on a fixed grid of `period` (fast by default, to keep tests short).
  void StartPublishing(uint32_t width, uint32_t height,
                       std::chrono::microseconds period = std::chrono::milliseconds(5)) {
    frameBytes_ = Nv12FrameBytes(width, height);
    for (uint64_t n = 1; n <= kFramesKept; ++n) frames_.push_back(PatternFrame(n, frameBytes_));
    publisher_ = std::thread([this, width, height, period] {
      framebus::FrameBusWriter writer(bus_);
      if (!writer.Create(width, height, 30, 1)) return;
      const auto begin = std::chrono::steady_clock::now();
      for (uint64_t n = 0; !stopPublishing_; ++n) {
        const std::vector<uint8_t>& f = frames_[n % kFramesKept];
        writer.Publish(f.data(), f.size(), width, height, static_cast<int64_t>(n) * 333333);
        ++published_;
        std::this_thread::sleep_until(begin + period * (n + 1));
      }
      writer.Close();
    });
  }
  void StopPublishing() {
    stopPublishing_ = true;
    if (publisher_.joinable()) publisher_.join();
  }

  // With the filter running: counts the samples of `period` from the first
  // one on (starting the thread is not part of the rate), stops the filter
  // and checks the count. A machine that held the test back leaves the
  // lower bound unjudged.
  void ExpectSamplesIn(std::chrono::seconds period, size_t least, size_t most, const std::string& what = "") {
    ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() >= 1; }));
    const size_t first = ReceivedCount();
    SchedulingProbe probe(std::chrono::microseconds(33333));
    std::this_thread::sleep_for(period);
    const size_t samples = ReceivedCount() - first;
    filter_->Stop();
    std::cout << samples << " samples in " << period.count() << " s" << what << "\n";
    if (!MachineHeldUsBack(probe)) {
      EXPECT_GE(samples, least) << what;
    }
    EXPECT_LE(samples, most) << what;
  }

  // Connects, publishes and runs; returns once the stream thread is held
  // in its first Receive.
  void RunHeldDownstream(HeldReceive* hold) {
    onSample = [hold](IMediaSample*) { return hold->Receive(); };
    Connect(1920, 1080);
    StartPublishing(1920, 1080);
    ASSERT_EQ(filter_->Run(0), S_OK);
    ASSERT_TRUE(hold->WaitUntilHeld());
  }

  HRESULT OnSample(IMediaSample* s) {
    if (onSample) return onSample(s);
    REFERENCE_TIME start = 0, stop = 0;
    s->GetTime(&start, &stop);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    bool match = false;
    if (s->GetActualDataLength() == static_cast<LONG>(frameBytes_))
      for (const std::vector<uint8_t>& f : frames_) match = match || std::memcmp(p, f.data(), f.size()) == 0;
    const int priority = ThisThreadPriorityAboveNormal();
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({start, stop, match, priority});
    return S_OK;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

  static constexpr uint64_t kFramesKept = 4;
  static inline int counter_ = 0;
  std::string dir_, bus_;
  IBaseFilter* filter_ = nullptr;
  IPin* pin_ = nullptr;
  CaptureInputPin* input_ = nullptr;
  std::function<HRESULT(IMediaSample*)> onSample;
  std::thread publisher_;
  std::atomic<bool> stopPublishing_{false};
  std::atomic<int> published_{0};
  uint32_t frameBytes_ = 0;
  std::vector<std::vector<uint8_t>> frames_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

TEST_F(StreamTest, RetriesUntilTheSectionAppearsThenWaitsForAFrame) {
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_TRUE(LogHas("reader open failed, retry", 2));
  framebus::FrameBusWriter writer(bus_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  ASSERT_TRUE(LogHas("reader opened, shm=1280x720"));
  filter_->Stop();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountLines(log, "reader opened, shm=1280x720"), 1);
  EXPECT_EQ(CountLines(log, "exit: open=1 read=0 deliverables=0 sizeBad=0 noBuf=0"), 1);
}

TEST_F(StreamTest, StopBeforeTheSectionAppears) {
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_TRUE(LogHas("reader open failed, retry"));
  filter_->Stop();
  EXPECT_EQ(CountLines(Log(), "exit: open=0 read=0 deliverables=0 sizeBad=0 noBuf=0"), 1);
}

// The priority a thread of this process gets when it asks to be raised.
int RaisedPriority() {
  int raised = 0;
  std::thread([&] { raised = RaiseThisThreadPriority() ? ThisThreadPriorityAboveNormal() : 0; }).join();
  return raised;
}

TEST_F(StreamTest, DeliversPublishedFramesWithStreamTimes) {
  Connect(1920, 1080);
  StartPublishing(1920, 1080);
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() >= 10; }));
  filter_->Stop();
  StopPublishing();

  std::lock_guard<std::mutex> lock(mutex_);
  const int raised = RaisedPriority();
  for (size_t i = 0; i < received_.size(); ++i) {
    EXPECT_TRUE(received_[i].matchesSomeFrame) << i;
    EXPECT_EQ(received_[i].stop, received_[i].start + 333333);
    // The stream thread runs above normal wherever the system allows it.
    EXPECT_EQ(received_[i].priority, raised) << i;
    if (i > 0) {
      EXPECT_GT(received_[i].start, received_[i - 1].start);
    }
  }
  EXPECT_EQ(input_->NewSegmentCount(), 1);
  std::vector<std::string> log = Log();
  for (const char* line : {"deliver #1 hr=0x00000000 size=3110400", "deliver #2 hr=0x00000000 size=3110400",
                           "deliver #3 hr=0x00000000 size=3110400"})
    EXPECT_EQ(CountLines(log, line), 1) << line;
  EXPECT_EQ(CountLines(log, "deliver #4 hr=0x00000000 size=3110400"), 0);
  ExitCounts c;
  ASSERT_TRUE(ParseExit(log.back(), &c)) << log.back();
  EXPECT_EQ(c.open, 1);
  EXPECT_EQ(c.read, c.deliverables);
  EXPECT_GE(static_cast<size_t>(c.deliverables), received_.size());
  EXPECT_EQ(c.sizeBad, 0);
  EXPECT_EQ(c.noBuf, 0);
}

// The graph's clock, running 100 s ahead of the start time Run is given.
// A slow one answers only answerDelay after it read the time.
class FakeClock final : public IReferenceClock {
 public:
  explicit FakeClock(std::chrono::microseconds answerDelay = {}) : answerDelay_(answerDelay) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(riid == IID_IUnknown || riid == IID_IReferenceClock)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTime(REFERENCE_TIME* time) override {
    *time = static_cast<REFERENCE_TIME>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count() *
                                        10);
    if (answerDelay_.count() > 0) std::this_thread::sleep_for(answerDelay_);
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override { return E_NOTIMPL; }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override { return E_NOTIMPL; }
  HRESULT Unadvise(uintptr_t) override { return E_NOTIMPL; }
  std::atomic<ULONG> refs{1};

 private:
  const std::chrono::microseconds answerDelay_;
};

// With a clock, samples carry the graph's stream time, so a renderer that
// waits for each sample's time shows it when it arrives.
TEST_F(StreamTest, SamplesCarryTheGraphStreamTimeWithAClock) {
  FakeClock clock;
  ASSERT_EQ(filter_->SetSyncSource(&clock), S_OK);
  Connect(1280, 720);
  StartPublishing(1280, 720);
  REFERENCE_TIME now = 0;
  clock.GetTime(&now);
  constexpr REFERENCE_TIME kRunningFor = 100 * 10000000LL;
  ASSERT_EQ(filter_->Run(now - kRunningFor), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() >= 3; }));
  filter_->Stop();
  StopPublishing();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Received& r : received_) {
      EXPECT_GE(r.start, kRunningFor);
      EXPECT_LT(r.start, kRunningFor + 30 * 10000000LL);
    }
  }
  ASSERT_EQ(filter_->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(clock.refs.load(), 1u);
}

// A camera delivers at its frame rate: with 30 frames a second published,
// three seconds bring about 90 samples whose times do not overlap, each a
// published frame.
TEST_F(StreamTest, DeliversAtTheFrameRateWithoutOverlappingTimes) {
  Connect(1280, 720);
  StartPublishing(1280, 720, std::chrono::microseconds(33333));
  ASSERT_TRUE(WaitUntil([&] { return published_.load() >= 1; }));
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_NO_FATAL_FAILURE(ExpectSamplesIn(std::chrono::seconds(3), 85, 95));
  StopPublishing();
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < received_.size(); ++i) {
    EXPECT_TRUE(received_[i].matchesSomeFrame) << i;
    EXPECT_EQ(received_[i].stop, received_[i].start + 333333) << i;
    if (i > 0) {
      EXPECT_GE(received_[i].start, received_[i - 1].stop) << i;
    }
  }
}

// Nothing new on the bus: the last frame again, once per frame interval;
// also when every pass runs late (a graph clock that answers 4 ms late
// makes each one a quarter of a frame late): late passes must not push all
// later samples back.
TEST_F(StreamTest, RepeatsTheLastFrameAtTheFrameIntervalWhenNoneArrives) {
  Connect(1280, 720);
  frameBytes_ = Nv12FrameBytes(1280, 720);
  frames_.push_back(PatternFrame(1, frameBytes_));
  framebus::FrameBusWriter writer(bus_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  writer.Publish(frames_[0].data(), frames_[0].size(), 1280, 720, 0);
  FakeClock slowClock(std::chrono::milliseconds(4));
  for (IReferenceClock* clock : {static_cast<IReferenceClock*>(nullptr), static_cast<IReferenceClock*>(&slowClock)}) {
    ASSERT_EQ(filter_->SetSyncSource(clock), S_OK);
    ASSERT_EQ(filter_->Run(0), S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectSamplesIn(std::chrono::seconds(1), 27, 32, clock ? ", slow clock" : ", no clock"));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Received& r : received_) EXPECT_TRUE(r.matchesSomeFrame);
    received_.clear();
  }
  ASSERT_EQ(filter_->SetSyncSource(nullptr), S_OK);
}

TEST_F(StreamTest, SizeMismatchIsLoggedFiveTimesAndCountedInFull) {
  Connect(1280, 720);
  StartPublishing(1920, 1080);
  ASSERT_EQ(filter_->Run(0), S_OK);
  const std::string mismatch = "size mismatch: shm 1920x1080 vs pin 1280x720";
  ASSERT_TRUE(LogHas(mismatch, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  filter_->Stop();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountLines(log, mismatch), 5);
  ExitCounts c;
  ASSERT_TRUE(ParseExit(log.back(), &c)) << log.back();
  EXPECT_EQ(c.open, 1);
  EXPECT_EQ(c.read, 0);
  EXPECT_EQ(c.deliverables, 0);
  EXPECT_GT(c.sizeBad, 5);
  EXPECT_EQ(c.noBuf, 0);
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(StreamTest, UnconnectedPinCountsBufferFailures) {
  StartPublishing(1920, 1080);
  ASSERT_EQ(filter_->Run(0), S_OK);
  const std::string failed = "GetBuffer failed (alloc=";
  ASSERT_TRUE(WaitUntil([&] { return CountLinesStartingWith(Log(), failed) >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  filter_->Stop();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountLinesStartingWith(log, failed), 5);
  // No allocator: a null pointer, printed as the Windows runtime prints one.
  EXPECT_EQ(CountLines(log, "GetBuffer failed (alloc=0000000000000000)"), 5);
  ExitCounts c;
  ASSERT_TRUE(ParseExit(log.back(), &c)) << log.back();
  EXPECT_EQ(c.open, 1);
  EXPECT_EQ(c.deliverables, 0);
  EXPECT_GT(c.noBuf, 5);
  EXPECT_EQ(c.read, c.noBuf);
}

// A slot descriptor written by hand, so that a never-written newest slot can
// sit in front of an older complete one (the writer never leaves it so).
TEST_F(StreamTest, NeverWrittenSlotEndsTheSearch) {
  framebus::SharedSection section;
  std::string error;
  ASSERT_TRUE(framebus::CreateSharedSection(bus_, &section, &error)) << error;
  auto& header = *reinterpret_cast<framebus::FrameBusHeader*>(section.view);
  auto slot = [&](int k) -> framebus::FrameBusSlot& {
    return *reinterpret_cast<framebus::FrameBusSlot*>(section.view + framebus::FrameBusSlotDescriptorOffset(k));
  };
  std::memset(section.view, 0, framebus::kFrameBusHeaderPageBytes);
  header.width = 1920;
  header.height = 1080;
  const uint32_t size = Nv12FrameBytes(1920, 1080);
  for (int k : {0, 2}) {
    slot(k).seq = 2;
    slot(k).size = size;
    slot(k).width = 1920;
    slot(k).height = 1080;
  }
  slot(2).frameNo = 7;
  frameBytes_ = size;
  frames_.push_back(PatternFrame(7, size));
  std::memcpy(section.view + framebus::FrameBusSlotPayloadOffset(2), frames_[0].data(), size);
  header.latest = 0;
  header.magic = framebus::kFrameBusMagic;

  Connect(1920, 1080);
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_TRUE(LogHas("reader opened, shm=1920x1080"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  filter_->Stop();
  EXPECT_EQ(Log().back(), "exit: open=1 read=0 deliverables=0 sizeBad=0 noBuf=0");
  EXPECT_EQ(ReceivedCount(), 0u);

  // The same newest slot, now skipped as empty: the older frame is found.
  slot(0).size = 0;
  ASSERT_EQ(filter_->Run(0), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() >= 1; }));
  filter_->Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(received_[0].matchesSomeFrame);
  framebus::CloseSharedSection(&section);
}

// The downstream pin holds the thread in Receive past the 3 s that Stop
// waits: the graph stops, disconnects and releases everything, and the
// thread finishes later on what it holds itself.
TEST_F(StreamTest, DownstreamBlockingPastTheStopWait) {
  HeldReceive hold;
  ASSERT_NO_FATAL_FAILURE(RunHeldDownstream(&hold));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(filter_->Stop(), S_OK);
  std::cout << "Stop returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count()
            << " ms with the thread still in Receive\n";
  // A new run does not start a second thread while the first is stuck.
  EXPECT_EQ(filter_->Run(0), S_OK);
  EXPECT_EQ(filter_->Stop(), S_OK);
  EXPECT_EQ(pin_->Disconnect(), S_OK);
  pin_->Release();
  EXPECT_EQ(filter_->Release(), 0u);
  filter_ = nullptr;
  EXPECT_EQ(CanUnloadServer(), S_FALSE);  // the unfinished run still counts
  hold.Release();
  ASSERT_TRUE(WaitUntil([] { return CanUnloadServer() == S_OK; }));
  StopPublishing();
  std::vector<std::string> log = Log();
  EXPECT_EQ(log.back().rfind("exit: open=1 read=1 deliverables=1 ", 0), 0u) << log.back();
}

// A Run that comes while the previous run's thread is still held
// downstream past Stop's wait: the new run delivers once the old one ends.
TEST_F(StreamTest, RunAfterATimedOutStopDeliversOnceTheOldThreadEnds) {
  HeldReceive hold;
  ASSERT_NO_FATAL_FAILURE(RunHeldDownstream(&hold));
  EXPECT_EQ(filter_->Stop(), S_OK);  // gives up on the held thread after its wait
  ASSERT_EQ(filter_->Run(0), S_OK);
  FILTER_STATE state = State_Stopped;
  EXPECT_EQ(filter_->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Running);
  hold.Release();
  EXPECT_TRUE(WaitUntil([&] { return hold.Later() >= 3; }));
  filter_->Stop();
  EXPECT_EQ(CountLinesStartingWith(Log(), "exit: "), 2);
}

}  // namespace

}  // namespace filter
