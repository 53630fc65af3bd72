#include "pwcam/camera_node.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/virtual_camera_name.h"
#include "pwcam/bus_feed.h"
#include "pwcam/instance.h"
#include "pwcam/video_layout.h"

namespace pwcam {

namespace {

// Browsers take node.name as the device id and show node.description.
constexpr const char* kNodeName = platform::kVirtualCameraNodeName;
constexpr char kNodeDescription[] = "Velora";
constexpr uint32_t kFpsNum = 30;
constexpr uint32_t kFpsDen = 1;
constexpr uint64_t kFrameIntervalNs = 1000000000ull * kFpsDen / kFpsNum;

// After losing a running daemon it is usually back within a second or two;
// a daemon that was never there is looked for less often.
constexpr uint64_t kRetryAfterLossMs = 1000;
constexpr uint64_t kRetryNoDaemonMs = 3000;
constexpr uint64_t kHousekeepingMs = 1000;

constexpr int kBuffersDefault = 4, kBuffersMin = 2, kBuffersMax = 8;
constexpr int kBufferAlign = 16;

// Offered in this order, each format in each size: the bus's own size
// first, then the two sizes every meeting program asks for. One parameter
// per pair: browsers skip a node whose sizes come as one list.
constexpr PixelFormat kOfferedFormats[] = {PixelFormat::kNv12, PixelFormat::kYuy2, PixelFormat::kI420};
constexpr spa_rectangle kFixedSizes[] = {{1280, 720}, {1920, 1080}};
constexpr size_t kMaxOffers = std::size(kOfferedFormats) * (std::size(kFixedSizes) + 1);

constexpr char kLinePublished[] = "[i] 虚拟摄像头已发布：%s（PipeWire 节点 %u）\n";
constexpr char kLineNoDaemon[] = "[!] 连接不到 PipeWire（%s），每 %llu 秒重试一次\n";
constexpr char kLineLost[] = "[!] 与 PipeWire 的连接断开，每秒重试重连\n";
constexpr char kLineStreamError[] = "[!] PipeWire 节点出错：%s，稍后重建\n";
constexpr char kLineStopped[] = "[i] 虚拟摄像头已停止\n";

uint32_t SpaFormatOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::kNv12: return SPA_VIDEO_FORMAT_NV12;
    case PixelFormat::kYuy2: return SPA_VIDEO_FORMAT_YUY2;
    case PixelFormat::kI420: return SPA_VIDEO_FORMAT_I420;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

bool PixelFormatOf(uint32_t spaFormat, PixelFormat* format) {
  for (PixelFormat f : kOfferedFormats) {
    if (SpaFormatOf(f) == spaFormat) {
      *format = f;
      return true;
    }
  }
  return false;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * SPA_NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void SetTimer(pw_loop* loop, spa_source* timer, uint64_t firstNs, uint64_t intervalNs) {
  timespec value{static_cast<time_t>(firstNs / SPA_NSEC_PER_SEC), static_cast<long>(firstNs % SPA_NSEC_PER_SEC)};
  timespec interval{static_cast<time_t>(intervalNs / SPA_NSEC_PER_SEC),
                    static_cast<long>(intervalNs % SPA_NSEC_PER_SEC)};
  pw_loop_update_timer(loop, timer, &value, &interval, false);
}

void StopTimer(pw_loop* loop, spa_source* timer) { pw_loop_update_timer(loop, timer, nullptr, nullptr, false); }

// Threads: PipeWire's events come on the main loop; the frames are made on
// the context's data thread, from a timer there that also starts each graph
// cycle, so a frame costs one wake-up besides the cycle's own.
// Everything the frame path touches (the feed, the layout, the buffers'
// pictures, the pending buffer, the ticking switch) belongs to the data
// thread; the main thread changes it only through OnDataThread.
class Node {
 public:
  explicit Node(const CameraNodeOptions& options) : feed_(options.busName) {}
  ~Node() { Destroy(); }

  bool Init();
  int Run();

 private:
  void Destroy();
  void Connect();
  void Disconnect();
  bool CreateStream();
  void ReportState(bool present, const char* reason);

  template <class Fn>
  void OnDataThread(Fn&& fn);
  void SetTicking(bool on);
  bool BusSize(uint32_t* width, uint32_t* height);

  void OnHousekeeping();
  void OnFrameTick();
  void DeliverFrame();
  void OnCoreError(uint32_t id, int res, const char* message);
  void OnStreamState(pw_stream_state state, const char* error);
  void OnParamChanged(uint32_t id, const spa_pod* param);
  void OnAddBuffer(pw_buffer* buffer);
  void OnRemoveBuffer(pw_buffer* buffer);

  pw_loop* loop() const { return pw_main_loop_get_loop(mainLoop_); }
  pw_loop* dataLoop() const { return pw_data_loop_get_loop(dataThread_); }

  static const pw_core_events kCoreEvents;
  static const pw_stream_events kStreamEvents;

  BusFeed feed_;
  pw_main_loop* mainLoop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};
  pw_data_loop* dataThread_ = nullptr;
  spa_source* frameTimer_ = nullptr;  // on the data loop
  spa_source* houseTimer_ = nullptr;
  bool streaming_ = false;

  // The data thread's.
  struct BufferSlot {
    pw_buffer* buffer = nullptr;
    FeedPicture picture;
  };
  VideoLayout layout_;
  bool haveFormat_ = false;
  bool ticking_ = false;
  pw_buffer* pending_ = nullptr;  // dequeued but not yet filled (bus not ready last tick)
  std::array<BufferSlot, kBuffersMax> slots_{};
  uint64_t seq_ = 0;

  spa_rectangle offeredBusSize_{0, 0};
  bool lost_ = false;           // the daemon went away: tear down on the next housekeeping pass
  bool published_ = false;      // the node line was printed for this connection
  bool noDaemonSaid_ = false;   // the no-daemon line was printed since the last connection
  bool lossSaid_ = false;
  uint64_t nextConnectMs_ = 0;
  uint64_t retryMs_ = kRetryNoDaemonMs;
  bool lastPresent_ = false;
  std::string lastReason_;
  bool stateWritten_ = false;
};

const pw_core_events Node::kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = [](void* data, uint32_t id, int, int res, const char* message) {
    static_cast<Node*>(data)->OnCoreError(id, res, message);
  };
  return e;
}();

const pw_stream_events Node::kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<Node*>(data)->OnStreamState(state, error);
  };
  e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    static_cast<Node*>(data)->OnParamChanged(id, param);
  };
  e.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<Node*>(data)->OnAddBuffer(buffer); };
  e.remove_buffer = [](void* data, pw_buffer* buffer) { static_cast<Node*>(data)->OnRemoveBuffer(buffer); };
  return e;
}();

bool Node::Init() {
  mainLoop_ = pw_main_loop_new(nullptr);
  if (!mainLoop_) return false;
  context_ = pw_context_new(loop(), nullptr, 0);
  if (!context_) return false;
  auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); };
  pw_loop_add_signal(loop(), SIGINT, quit, mainLoop_);
  pw_loop_add_signal(loop(), SIGTERM, quit, mainLoop_);
  dataThread_ = pw_context_get_data_loop(context_);
  if (!dataThread_) return false;
  OnDataThread([this] {
    frameTimer_ = pw_loop_add_timer(
        dataLoop(), [](void* data, uint64_t) { static_cast<Node*>(data)->OnFrameTick(); }, this);
  });
  houseTimer_ = pw_loop_add_timer(
      loop(), [](void* data, uint64_t) { static_cast<Node*>(data)->OnHousekeeping(); }, this);
  return frameTimer_ && houseTimer_;
}

int Node::Run() {
  ReportState(false, kPwcamReasonConnecting);
  Connect();
  SetTimer(loop(), houseTimer_, kHousekeepingMs * SPA_NSEC_PER_MSEC, kHousekeepingMs * SPA_NSEC_PER_MSEC);
  pw_main_loop_run(mainLoop_);
  Disconnect();
  ReportState(false, kPwcamReasonStopped);
  platform::ConsolePrint(kLineStopped);
  return 0;
}

void Node::Destroy() {
  Disconnect();
  if (frameTimer_) OnDataThread([this] { pw_loop_destroy_source(dataLoop(), frameTimer_); });
  frameTimer_ = nullptr;
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
  if (mainLoop_) pw_main_loop_destroy(mainLoop_);
  mainLoop_ = nullptr;
}

template <class Fn>
void Node::OnDataThread(Fn&& fn) {
  auto call = [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) {
    (*static_cast<std::remove_reference_t<Fn>*>(user))();
    return 0;
  };
  pw_data_loop_invoke(dataThread_, call, SPA_ID_INVALID, nullptr, 0, true, &fn);
}

// Frames tick only while a consumer streams; stopping also gives back the
// pending buffer, which the stream is about to take back.
void Node::SetTicking(bool on) {
  if (!frameTimer_) return;
  OnDataThread([this, on] {
    ticking_ = on;
    if (on) {
      SetTimer(dataLoop(), frameTimer_, 1, kFrameIntervalNs);
    } else {
      StopTimer(dataLoop(), frameTimer_);
      pending_ = nullptr;
    }
  });
}

bool Node::BusSize(uint32_t* width, uint32_t* height) {
  bool known = false;
  OnDataThread([&] { known = feed_.CurrentSize(width, height); });
  return known;
}

void Node::ReportState(bool present, const char* reason) {
  if (stateWritten_ && present == lastPresent_ && lastReason_ == reason) return;
  PwcamState state;
  state.present = present;
  state.reason = reason;
  stateWritten_ = WritePwcamState(state);
  lastPresent_ = present;
  lastReason_ = reason;
}

void Node::Connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    const int err = errno;
    // One line until the next successful connection; after a loss the
    // loss line has said it already.
    if (!noDaemonSaid_ && !lossSaid_) {
      platform::ConsolePrint(kLineNoDaemon, std::strerror(err), static_cast<unsigned long long>(retryMs_ / 1000));
    }
    noDaemonSaid_ = true;
    ReportState(false, kPwcamReasonNoDaemon);
    nextConnectMs_ = platform::TickMs() + retryMs_;
    return;
  }
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  noDaemonSaid_ = false;
  lossSaid_ = false;
  published_ = false;
  if (!CreateStream()) {
    lost_ = true;
    retryMs_ = kRetryAfterLossMs;
  }
}

void Node::Disconnect() {
  SetTicking(false);
  if (dataThread_) OnDataThread([this] { haveFormat_ = false; });
  streaming_ = false;
  if (stream_) {
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
}

bool Node::CreateStream() {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                                           PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, kNodeName, PW_KEY_NODE_DESCRIPTION, kNodeDescription,
                                           nullptr);
  stream_ = pw_stream_new(core_, kNodeName, props);
  if (!stream_) return false;
  pw_stream_add_listener(stream_, &streamListener_, &kStreamEvents, this);

  spa_rectangle sizes[std::size(kFixedSizes) + 1];
  size_t sizeCount = 0;
  uint32_t busW = 0, busH = 0;
  offeredBusSize_ = {0, 0};
  if (BusSize(&busW, &busH)) {
    offeredBusSize_ = {busW, busH};
    sizes[sizeCount++] = offeredBusSize_;
  }
  for (const spa_rectangle& fixed : kFixedSizes) {
    if (fixed.width != busW || fixed.height != busH) sizes[sizeCount++] = fixed;
  }

  uint8_t podBuffer[4096];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, podBuffer, sizeof podBuffer);
  const spa_pod* params[kMaxOffers];
  uint32_t count = 0;
  const spa_fraction rate{kFpsNum, kFpsDen};
  for (PixelFormat format : kOfferedFormats) {
    for (size_t i = 0; i < sizeCount; ++i) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SpaFormatOf(format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&sizes[i]),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    }
  }
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, count) == 0;
}

void Node::OnCoreError(uint32_t id, int res, const char* message) {
  if (id != PW_ID_CORE || res != -EPIPE) {
    pw_log_warn("core error id:%u res:%d (%s): %s", id, res, spa_strerror(res), message);
    return;
  }
  // The core cannot be destroyed from inside its own event: leave that to
  // the housekeeping timer, fired at once.
  if (!lossSaid_) platform::ConsolePrint(kLineLost);
  lossSaid_ = true;
  lost_ = true;
  retryMs_ = kRetryAfterLossMs;
  ReportState(false, kPwcamReasonNoDaemon);
  SetTimer(loop(), houseTimer_, 1, kHousekeepingMs * SPA_NSEC_PER_MSEC);
}

void Node::OnHousekeeping() {
  const uint64_t now = platform::TickMs();
  if (lost_) {
    lost_ = false;
    Disconnect();
    nextConnectMs_ = now + retryMs_;
  }
  if (!core_) {
    if (now >= nextConnectMs_) Connect();
    return;
  }
  // A Velora restarted at another camera size: offer the new size, but
  // never under a running consumer.
  uint32_t w = 0, h = 0;
  if (stream_ && !streaming_ && BusSize(&w, &h) &&
      (w != offeredBusSize_.width || h != offeredBusSize_.height)) {
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (!CreateStream()) lost_ = true;
  }
}

void Node::OnStreamState(pw_stream_state state, const char* error) {
  const bool wasStreaming = streaming_;
  streaming_ = state == PW_STREAM_STATE_STREAMING;
  switch (state) {
    case PW_STREAM_STATE_PAUSED:
      if (!published_) {
        platform::ConsolePrint(kLinePublished, kNodeDescription, pw_stream_get_node_id(stream_));
        published_ = true;
      }
      ReportState(true, "");
      break;
    case PW_STREAM_STATE_ERROR:
      platform::ConsolePrint(kLineStreamError, error ? error : "?");
      lost_ = true;
      retryMs_ = kRetryAfterLossMs;
      break;
    default:
      break;
  }
  if (streaming_ != wasStreaming) SetTicking(streaming_);
}

void Node::OnParamChanged(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  PixelFormat format;
  const bool usable = param && spa_format_video_raw_parse(param, &info) >= 0 && PixelFormatOf(info.format, &format) &&
                      info.size.width != 0 && info.size.height != 0 && ((info.size.width | info.size.height) & 1) == 0;
  const VideoLayout layout = usable ? MakeVideoLayout(format, info.size.width, info.size.height) : VideoLayout{};
  OnDataThread([&] {
    haveFormat_ = usable;
    pending_ = nullptr;
    for (BufferSlot& slot : slots_) slot.picture = FeedPicture{};
    if (!usable) return;
    layout_ = layout;
    feed_.Configure(layout_);
  });
  if (!param) return;
  if (!usable) {
    pw_stream_set_error(stream_, -EINVAL, "unsupported format");
    return;
  }

  uint8_t podBuffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, podBuffer, sizeof podBuffer);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBuffersDefault, kBuffersMin, kBuffersMax), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(layout.size)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(layout.stride[0])), SPA_PARAM_BUFFERS_align, SPA_POD_Int(kBufferAlign),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(stream_, params, 2);
}

// Each buffer remembers the picture it holds, for as long as it is the
// stream's; a buffer beyond the slots simply always gets written.
void Node::OnAddBuffer(pw_buffer* buffer) {
  OnDataThread([&] {
    buffer->user_data = nullptr;
    for (BufferSlot& slot : slots_) {
      if (slot.buffer) continue;
      slot = BufferSlot{buffer, FeedPicture{}};
      buffer->user_data = &slot.picture;
      return;
    }
  });
}

void Node::OnRemoveBuffer(pw_buffer* buffer) {
  OnDataThread([&] {
    if (pending_ == buffer) pending_ = nullptr;
    for (BufferSlot& slot : slots_) {
      if (slot.buffer == buffer) slot = BufferSlot{};
    }
  });
}

// Data thread. Queueing a buffer of a driving stream on this thread starts
// the graph cycle here and then. pw_stream_trigger_process would do the
// same, but its stream then also wakes the main loop after every cycle (for
// its trigger_done event): one more wake-up per frame for nothing.
void Node::OnFrameTick() {
  if (ticking_ && haveFormat_) DeliverFrame();
}

// One frame per tick at the negotiated rate, whatever the bus does: its
// newest frame again when nothing new came, black when there is none.
void Node::DeliverFrame() {
  if (!pending_) pending_ = pw_stream_dequeue_buffer(stream_);
  if (!pending_) return;  // every buffer is with the consumer
  spa_buffer* buf = pending_->buffer;
  spa_data& data = buf->datas[0];
  if (!data.data || data.maxsize < layout_.size) {
    data.chunk->offset = 0;
    data.chunk->size = 0;
    data.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
  } else {
    FeedPicture scratch;
    auto* held = pending_->user_data ? static_cast<FeedPicture*>(pending_->user_data) : &scratch;
    if (feed_.Fill(static_cast<uint8_t*>(data.data), held) == FeedResult::kNotReady) return;  // keep it for next tick
    data.chunk->offset = 0;
    data.chunk->size = layout_.size;
    data.chunk->stride = static_cast<int32_t>(layout_.stride[0]);
    data.chunk->flags = 0;
  }
  if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header,
                                                                              sizeof(spa_meta_header)))) {
    header->pts = static_cast<int64_t>(MonotonicNs());
    header->flags = 0;
    header->seq = seq_++;
    header->dts_offset = 0;
  }
  pw_stream_queue_buffer(stream_, pending_);
  pending_ = nullptr;
}

}  // namespace

int RunCameraNode(const CameraNodeOptions& options) {
  // The loop takes SIGINT and SIGTERM through a signal descriptor; blocked
  // before any PipeWire thread starts, so none of them dies of the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  pw_init(nullptr, nullptr);
  int code = 1;
  {
    Node node(options);
    if (node.Init()) code = node.Run();
  }
  pw_deinit();
  return code;
}

}  // namespace pwcam
