#include "platform/capture/capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "platform/alt_signal_stack.h"
#include "platform/capture/gst_errors.h"
#include "platform/capture/jpeg_decoder.h"
#include "platform/capture/synthetic.h"
#include "platform/virtual_camera_name.h"

namespace capture {

namespace {

// How long a new stream may take to deliver its first sample: cameras need
// a moment, and the machine may be loaded.
constexpr GstClockTime kStartTimeout = kCaptureStartTimeoutSeconds * GST_SECOND;
constexpr GstClockTime kStopTimeout = 5 * GST_SECOND;
// A read that sees no sample for this long reports a gap, so that callers
// keep control while a source stalls without failing.
constexpr GstClockTime kGapTimeout = 1 * GST_SECOND;
// Slice of the wait in which the bus is checked for a failure or the end.
constexpr GstClockTime kReadSlice = 20 * GST_MSECOND;
// Samples the sink keeps; older ones are dropped, as a camera does.
constexpr guint kSinkQueue = 2;

constexpr char kRawMedia[] = "video/x-raw";
constexpr char kJpegMedia[] = "image/jpeg";
constexpr char kH264Media[] = "video/x-h264";

constexpr char kVideoSourceClass[] = "Video/Source";

// The name Velora's input stream has in the PipeWire graph.
constexpr char kPipeWireClientName[] = "velora-input";
constexpr char kPipeWireProvider[] = "pipewiredeviceprovider";

struct GstreamerStart {
  bool ok = false;
  std::string error;
};

// Initialises GStreamer once per process; every later call gets that result.
const GstreamerStart& EnsureGstreamer() {
  static std::once_flag once;
  static GstreamerStart start;
  std::call_once(once, [] {
    GError* error = nullptr;
    start.ok = gst_init_check(nullptr, nullptr, &error);
    if (!start.ok) start.error = error && error->message ? error->message : "gst_init_check";
    g_clear_error(&error);
    if (start.ok) RegisterJpegToBgraDecoder();
  });
  return start;
}

bool DebugMentions(const char* debug, int err) { return debug && std::strstr(debug, g_strerror(err)) != nullptr; }

HRESULT MapErrorMessage(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  HRESULT hr = CaptureCodeForGstError(error, debug);
  g_clear_error(&error);
  g_free(debug);
  return hr;
}

gfx::Format FormatCode(GstVideoFormat format) {
  switch (format) {
    case GST_VIDEO_FORMAT_BGRA: return gfx::FORMAT_B8G8R8A8_UNORM;
    case GST_VIDEO_FORMAT_NV12: return gfx::FORMAT_NV12;
    case GST_VIDEO_FORMAT_YUY2: return gfx::FORMAT_YUY2;
    default: return gfx::FORMAT_UNKNOWN;
  }
}

bool ReadFixedInt(const GstStructure* s, const char* field, uint32_t* out) {
  int v = 0;
  if (!gst_structure_get_int(s, field, &v) || v < 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The rate of a caps structure: a plain fraction, or the first of a list.
bool ReadRate(const GstStructure* s, uint32_t* num, uint32_t* den) {
  const GValue* v = gst_structure_get_value(s, "framerate");
  if (v && GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0) v = gst_value_list_get_value(v, 0);
  if (!v || !GST_VALUE_HOLDS_FRACTION(v)) return false;
  int n = gst_value_get_fraction_numerator(v), d = gst_value_get_fraction_denominator(v);
  if (n <= 0 || d <= 0) return false;
  *num = static_cast<uint32_t>(n);
  *den = static_cast<uint32_t>(d);
  return true;
}

// The first structure of caps whose media is one of media; null when none.
const GstStructure* FirstOfMedia(const GstCaps* caps, std::initializer_list<const char*> media) {
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    for (const char* m : media)
      if (gst_structure_has_name(s, m)) return s;
  }
  return nullptr;
}

// Size and rate from the device's first raw or JPEG caps, or from its first
// H.264 caps when it sends neither.
void ReadFirstType(GstDevice* device, CaptureDevice* out) {
  GstCaps* caps = gst_device_get_caps(device);
  if (!caps) return;
  const GstStructure* s = FirstOfMedia(caps, {kRawMedia, kJpegMedia});
  if (!s) s = FirstOfMedia(caps, {kH264Media});
  if (s) {
    uint32_t w = 0, h = 0;
    if (ReadFixedInt(s, "width", &w) && ReadFixedInt(s, "height", &h)) {
      out->width = w;
      out->height = h;
    }
    ReadRate(s, &out->fpsNum, &out->fpsDen);
  }
  gst_caps_unref(caps);
}

// What listing needs of a device's properties.
struct DeviceFacts {
  std::string file;  // its device file; for a PipeWire node, the file it was made of; "" when none
  std::string node;  // its PipeWire node name; "" for devices of other providers
};

DeviceFacts ReadDeviceFacts(GstDevice* device) {
  DeviceFacts facts;
  GstStructure* props = gst_device_get_properties(device);
  if (!props) return facts;
  for (const char* key : {"device.path", "api.v4l2.path"}) {
    if (const gchar* v = gst_structure_get_string(props, key)) {
      facts.file = v;
      break;
    }
  }
  if (const gchar* node = gst_structure_get_string(props, "node.name")) facts.node = node;
  gst_structure_free(props);
  return facts;
}

// Whether PipeWire has a camera node of that name now, other than Velora's
// own. A stream aimed at a node that is not there waits half a minute in
// pipewiresrc before it fails.
bool PipeWireHasCamera(const std::string& node) {
  if (node == platform::kVirtualCameraNodeName) return false;
  GstDeviceProvider* provider = gst_device_provider_factory_get_by_name(kPipeWireProvider);
  if (!provider) return false;
  bool found = false;
  GList* devices = gst_device_provider_get_devices(provider);
  for (GList* d = devices; d && !found; d = d->next) {
    GstDevice* device = GST_DEVICE(d->data);
    found = gst_device_has_classes(device, kVideoSourceClass) && ReadDeviceFacts(device).node == node;
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(provider);
  return found;
}

bool ListsPath(const std::vector<CaptureDevice>& list, const std::string& path) {
  for (const CaptureDevice& d : list)
    if (d.path == path) return true;
  return false;
}

void EnterStreamingThread(GstTask*, GThread*, gpointer) { platform::EnterAltSignalStack(); }
void LeaveStreamingThread(GstTask*, GThread*, gpointer) { platform::LeaveAltSignalStack(); }

// The pipeline's streaming threads run our conversion and upload code too:
// each gets a signal stack of its own while it runs one of our tasks, so a
// crash there still leaves its report. Tasks announce themselves on the bus
// from the thread that creates them, before they start.
GstBusSyncReply GiveTasksSignalStacks(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
  GstStreamStatusType type;
  GstElement* owner = nullptr;
  gst_message_parse_stream_status(message, &type, &owner);
  if (type != GST_STREAM_STATUS_TYPE_CREATE) return GST_BUS_PASS;
  const GValue* object = gst_message_get_stream_status_object(message);
  if (!object || G_VALUE_TYPE(object) != GST_TYPE_TASK) return GST_BUS_PASS;
  GstTask* task = GST_TASK(g_value_get_object(object));
  gst_task_set_enter_callback(task, EnterStreamingThread, nullptr, nullptr);
  gst_task_set_leave_callback(task, LeaveStreamingThread, nullptr, nullptr);
  return GST_BUS_PASS;
}

}  // namespace

const char* FormatName(gfx::Format format) {
  switch (format) {
    case gfx::FORMAT_B8G8R8A8_UNORM: return "BGRA";
    case gfx::FORMAT_NV12: return "NV12";
    case gfx::FORMAT_YUY2: return "YUY2";
    default: return nullptr;
  }
}

HRESULT CaptureCodeForGstError(const GError* error, const char* debug) {
  if (!error) return E_FAIL;
  if (error->domain == GST_RESOURCE_ERROR) {
    if (error->code == GST_RESOURCE_ERROR_BUSY || DebugMentions(debug, EBUSY)) return kCaptureDeviceBusy;
    if (error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED || DebugMentions(debug, EACCES) ||
        DebugMentions(debug, EPERM))
      return E_ACCESSDENIED;
    if (error->code == GST_RESOURCE_ERROR_NOT_FOUND || DebugMentions(debug, ENOENT) || DebugMentions(debug, ENODEV))
      return kCaptureNotFound;
    return E_FAIL;
  }
  if (error->domain == GST_STREAM_ERROR || error->domain == GST_CORE_ERROR) return kCaptureInvalidMediaType;
  return E_FAIL;
}

bool CaptureStartup(std::string* error) {
  const GstreamerStart& start = EnsureGstreamer();
  if (!start.ok && error) *error = start.error;
  return start.ok;
}

std::vector<CaptureDevice> CaptureListDevices() {
  if (!EnsureGstreamer().ok) return {};
  std::vector<CaptureDevice> list;
  std::vector<CaptureDevice> nodes;
  std::vector<std::string> nodeFiles;  // the device file each node was made of
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, kVideoSourceClass, nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* d = devices; d; d = d->next) {
    GstDevice* device = GST_DEVICE(d->data);
    const DeviceFacts facts = ReadDeviceFacts(device);
    if (facts.node == platform::kVirtualCameraNodeName) continue;
    CaptureDevice entry;
    gchar* name = gst_device_get_display_name(device);
    entry.name = name ? name : "";
    g_free(name);
    ReadFirstType(device, &entry);
    if (facts.node.empty()) {
      entry.path = facts.file;
      list.push_back(std::move(entry));
    } else {
      entry.path = kCapturePipeWirePrefix + facts.node;
      nodes.push_back(std::move(entry));
      nodeFiles.push_back(facts.file);
    }
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  // Where the device file is not listed (a sandbox shows none), PipeWire is
  // the way to the camera.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodeFiles[i].empty() || !ListsPath(list, nodeFiles[i])) list.push_back(std::move(nodes[i]));
  return list;
}

namespace {

// The source's own caps as they enter the converter; a second, different
// caps event is a type change. Written by the streaming thread.
struct InputWatch {
  std::mutex mutex;
  GstCaps* caps = nullptr;
  bool changed = false;

  ~InputWatch() { Reset(); }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (caps) gst_caps_unref(caps);
    caps = nullptr;
    changed = false;
  }

  bool TakeChange() {
    std::lock_guard<std::mutex> lock(mutex);
    bool was = changed;
    changed = false;
    return was;
  }
};

// What decoders made from now on decode into: set by the reader's client,
// read by decodebin's streaming thread.
class LentMemory {
 public:
  std::shared_ptr<ICaptureFrameMemory> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_;
  }
  void Set(std::shared_ptr<ICaptureFrameMemory> memory) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_.swap(memory);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ICaptureFrameMemory> memory_;
};

GstPadProbeReturn WatchInputCaps(GstPad*, GstPadProbeInfo* info, gpointer user) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* watch = static_cast<InputWatch*>(user);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  std::lock_guard<std::mutex> lock(watch->mutex);
  if (watch->caps && !gst_caps_is_equal(watch->caps, caps)) watch->changed = true;
  gst_caps_replace(&watch->caps, caps);
  return GST_PAD_PROBE_OK;
}

// A reader asked for BGRA takes a YUY2 camera's frames as they come when
// their colours are what the GPU layer reads YUY2 as (BT.709, studio range):
// its video processor turns them into BGRA for far less than converting them
// here costs. Other cameras keep the conversion to BGRA.
class NativeYuy2 {
 public:
  ~NativeYuy2() { Disarm(); }

  // The sink's caps for the requested BGRA output, and the same with YUY2
  // first (null for other output types: nothing changes).
  void Arm(GstElement* sink, GstCaps* bgra, GstCaps* yuy2First) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
    gst_caps_replace(&bgra_, bgra);
    gst_caps_replace(&yuy2First_, yuy2First);
  }

  void Disarm() { Arm(nullptr, nullptr, nullptr); }

  // Called with the camera's caps before the converter sees them.
  void Choose(GstCaps* input) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_ || !yuy2First_) return;
    GstVideoInfo info;
    const bool native = gst_video_info_from_caps(&info, input) && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2 &&
                        info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709 &&
                        info.colorimetry.range == GST_VIDEO_COLOR_RANGE_16_235;
    g_object_set(sink_, "caps", native ? yuy2First_ : bgra_, nullptr);
  }

 private:
  std::mutex mutex_;
  GstElement* sink_ = nullptr;
  GstCaps* bgra_ = nullptr;
  GstCaps* yuy2First_ = nullptr;
};

GstPadProbeReturn ChooseOutputForInput(GstPad*, GstPadProbeInfo* info, gpointer user) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  static_cast<NativeYuy2*>(user)->Choose(caps);
  return GST_PAD_PROBE_OK;
}

}  // namespace

struct CaptureReader::Impl {
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* prefer = nullptr;
  GstElement* convert = nullptr;
  GstElement* sink = nullptr;
  GstBus* bus = nullptr;

  InputWatch input;
  NativeYuy2 nativeYuy2;
  // The output type of the stream, read by decodebin's streaming thread.
  std::atomic<int> outputFormat{0};
  LentMemory lent;

  GstSample* held = nullptr;
  GstVideoFrame frame{};
  bool mapped = false;
  GstCaps* infoCaps = nullptr;
  GstVideoInfo info{};
  CaptureSample sample;

  ~Impl() { Release(); }

  void ReleaseSample() {
    if (mapped) gst_video_frame_unmap(&frame);
    mapped = false;
    if (held) gst_sample_unref(held);
    held = nullptr;
  }

  void Stop(GstState state) {
    ReleaseSample();
    if (pipeline) {
      gst_element_set_state(pipeline, state);
      gst_element_get_state(pipeline, nullptr, nullptr, kStopTimeout);
    }
    if (bus) {
      gst_bus_set_flushing(bus, TRUE);
      gst_bus_set_flushing(bus, FALSE);
    }
    input.Reset();
  }

  void Release() {
    Stop(GST_STATE_NULL);
    infoCaps = nullptr;
    nativeYuy2.Disarm();
    if (bus) gst_object_unref(bus);
    if (pipeline) gst_object_unref(pipeline);
    bus = nullptr;
    pipeline = source = prefer = convert = sink = nullptr;
  }

  // A pending failure or end of the stream, as a code; S_OK when none.
  // Other messages are dropped so that the bus does not grow.
  HRESULT PollBus() {
    while (GstMessage* m = gst_bus_pop(bus)) {
      HRESULT hr = S_OK;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) hr = MapErrorMessage(m);
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) hr = kCaptureEndOfStream;
      gst_message_unref(m);
      if (hr != S_OK) return hr;
    }
    return S_OK;
  }

  // Waits until the pipeline plays (its sink has a first sample) or fails.
  HRESULT WaitUntilPlaying() {
    GstClockTime deadline = gst_util_get_timestamp() + kStartTimeout;
    for (;;) {
      GstClockTime now = gst_util_get_timestamp();
      if (now >= deadline) return kCaptureTimeout;
      GstMessage* m = gst_bus_timed_pop_filtered(
          bus, deadline - now,
          static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_STATE_CHANGED));
      if (!m) return kCaptureTimeout;
      HRESULT hr = E_FAIL;
      bool done = true;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        hr = MapErrorMessage(m);
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        hr = kCaptureEndOfStream;
      } else {
        GstState newState = GST_STATE_NULL;
        gst_message_parse_state_changed(m, nullptr, &newState, nullptr);
        done = GST_MESSAGE_SRC(m) == GST_OBJECT(pipeline) && newState == GST_STATE_PLAYING;
        hr = S_OK;
      }
      gst_message_unref(m);
      if (done) return hr;
    }
  }

  bool FillSample() {
    GstCaps* caps = gst_sample_get_caps(held);
    GstBuffer* buffer = gst_sample_get_buffer(held);
    if (!caps || !buffer) return false;
    if (caps != infoCaps) {
      if (!gst_video_info_from_caps(&info, caps)) return false;
      infoCaps = caps;
    }
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
    mapped = true;
    sample.format = FormatCode(GST_VIDEO_INFO_FORMAT(&info));
    sample.width = GST_VIDEO_INFO_WIDTH(&info);
    sample.height = GST_VIDEO_INFO_HEIGHT(&info);
    for (guint p = 0; p < 2; ++p) {
      bool present = p < GST_VIDEO_FRAME_N_PLANES(&frame);
      sample.plane[p] = present ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) : nullptr;
      sample.pitch[p] = present ? GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) : 0;
    }
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    sample.timestamp = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<int64_t>(pts / 100) : 0;
    return true;
  }
};

namespace {

// Values of decodebin's GstAutoplugSelectResult.
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

// A reader that delivers BGRA has JPEG decoded straight to BGRA: the stock
// decoder is passed over for ours, which then comes next. Other output types
// keep the stock decoder, whose planar output converts to them cheaply.
int ChooseDecoder(GstElement*, GstPad*, GstCaps*, GstElementFactory* factory, gpointer user) {
  const auto* outputFormat = static_cast<const std::atomic<int>*>(user);
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  const bool ours = std::strcmp(name, kJpegToBgraDecoderName) == 0;
  const bool bgra = outputFormat->load() == gfx::FORMAT_B8G8R8A8_UNORM;
  if (ours) return bgra ? kAutoplugTry : kAutoplugSkip;
  return bgra && std::strcmp(name, "jpegdec") == 0 ? kAutoplugSkip : kAutoplugTry;
}

// Our JPEG decoder, once decodebin has made it, decodes into the memory the
// reader's client lends.
void LendToJpegDecoder(GstBin*, GstElement* element, gpointer user) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), kJpegToBgraDecoderName) != 0)
    return;
  LendJpegDecoderFrameMemory(element, static_cast<LentMemory*>(user)->Get());
}

// decodebin exposes its output once it knows the stream; only video goes on.
void LinkDecoded(GstElement*, GstPad* pad, gpointer user) {
  GstElement* convert = static_cast<GstElement*>(user);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  bool video = caps && gst_caps_get_size(caps) > 0 &&
               gst_structure_has_name(gst_caps_get_structure(caps, 0), kRawMedia);
  if (caps) gst_caps_unref(caps);
  if (!video) return;
  GstPad* target = gst_element_get_static_pad(convert, "sink");
  if (!gst_pad_is_linked(target)) gst_pad_link(pad, target);
  gst_object_unref(target);
}

// What the source is asked for, best first: the requested size and rate
// uncompressed, then as JPEG, then as H.264, then the size at any rate, then
// anything of these. A camera that has the requested mode delivers it
// natively, and the converter only scales what it must; JPEG comes before
// H.264 because it costs less to decode.
GstCaps* PreferredSourceCaps(uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen) {
  GstCaps* caps = gst_caps_new_empty();
  const bool rate = fpsNum > 0 && fpsDen > 0;
  for (bool withRate : {true, false}) {
    if (withRate && !rate) continue;
    for (const char* media : {kRawMedia, kJpegMedia, kH264Media}) {
      GstStructure* s = gst_structure_new(media, "width", G_TYPE_INT, static_cast<int>(width), "height", G_TYPE_INT,
                                          static_cast<int>(height), nullptr);
      if (withRate)
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, static_cast<int>(fpsNum), static_cast<int>(fpsDen),
                          nullptr);
      gst_caps_append_structure(caps, s);
    }
  }
  for (const char* media : {kRawMedia, kJpegMedia, kH264Media})
    gst_caps_append_structure(caps, gst_structure_new_empty(media));
  return caps;
}

// Joins the node as a camera application's stream does. The stream stays
// with its node: when the node goes away, the session manager must not move
// it to another camera, which could be Velora's own. (pipewiresrc given a
// target asks for that too; it is said here because Velora relies on it.)
GstElement* MakePipeWireSource(const std::string& node) {
  GstElement* source = gst_element_factory_make("pipewiresrc", nullptr);
  if (!source) return nullptr;
  GstStructure* props = gst_structure_new("props", "media.type", G_TYPE_STRING, "Video", "media.category",
                                          G_TYPE_STRING, "Capture", "media.role", G_TYPE_STRING, "Camera",
                                          "node.dont-reconnect", G_TYPE_STRING, "true", nullptr);
  g_object_set(source, "target-object", node.c_str(), "client-name", kPipeWireClientName, "stream-properties", props,
               nullptr);
  gst_structure_free(props);
  return source;
}

bool HasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

GstElement* MakeSourceElement(const std::string& link, HRESULT* hr) {
  if (HasPrefix(link, kCapturePipeWirePrefix)) {
    const std::string node = link.substr(std::strlen(kCapturePipeWirePrefix));
    if (!PipeWireHasCamera(node)) {
      *hr = kCaptureNotFound;
      return nullptr;
    }
    GstElement* pipewire = MakePipeWireSource(node);
    *hr = pipewire ? S_OK : E_FAIL;
    return pipewire;
  }
  if (!HasPrefix(link, kCaptureDescriptionPrefix)) {
    if (link.empty()) {
      *hr = kCaptureNotFound;
      return nullptr;
    }
    GstElement* v4l2 = gst_element_factory_make("v4l2src", nullptr);
    if (v4l2) g_object_set(v4l2, "device", link.c_str(), nullptr);
    *hr = v4l2 ? S_OK : E_FAIL;
    return v4l2;
  }
  std::string description = link.substr(std::strlen(kCaptureDescriptionPrefix));
  if (description == kCaptureBuiltinDescription) {
    GstElement* synthetic = MakeSyntheticSource();
    *hr = synthetic ? S_OK : E_FAIL;
    return synthetic;
  }
  // A description may end in bare caps ("videotestsrc ! video/x-raw,width=640"),
  // as people write them for gst-launch; the parser takes a trailing caps
  // string only between two elements, so one pass-through element follows.
  description += " ! identity";
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (error) {
    g_clear_error(&error);
    if (bin) gst_object_unref(bin);
    *hr = E_INVALIDARG;
    return nullptr;
  }
  *hr = bin ? S_OK : E_INVALIDARG;
  return bin;
}

}  // namespace

CaptureReader::CaptureReader() : impl_(std::make_unique<Impl>()) { EnsureGstreamer(); }

CaptureReader::~CaptureReader() = default;

HRESULT CaptureReader::CreateSource(const std::string& link) {
  impl_->Release();
  HRESULT hr = S_OK;
  GstElement* source = MakeSourceElement(link, &hr);
  if (!source) return hr;
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->bus = gst_element_get_bus(impl_->pipeline);
  gst_bus_set_sync_handler(impl_->bus, GiveTasksSignalStacks, nullptr, nullptr);
  impl_->source = source;
  gst_bin_add(GST_BIN(impl_->pipeline), source);
  // Going to READY opens the device, so that a missing device or a denied
  // permission shows here.
  if (gst_element_set_state(impl_->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    hr = impl_->PollBus();
    impl_->Release();
    return hr == S_OK ? E_FAIL : hr;
  }
  return S_OK;
}

HRESULT CaptureReader::CreateReader() {
  if (!impl_->pipeline) return E_FAIL;
  GstElement* prefer = gst_element_factory_make("capsfilter", nullptr);
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* rate = gst_element_factory_make("videorate", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!prefer || !decode || !convert || !scale || !rate || !sink) {
    for (GstElement* e : {prefer, decode, convert, scale, rate, sink})
      if (e) gst_object_unref(e);
    return E_FAIL;
  }
  g_object_set(sink, "sync", FALSE, "max-buffers", kSinkQueue, "drop", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(impl_->pipeline), prefer, decode, convert, scale, rate, sink, nullptr);
  // Linked unchecked: a source that produces no video fails when the output
  // type is set, like any other source that cannot deliver it.
  if (!gst_element_link_pads_full(impl_->source, nullptr, prefer, nullptr, GST_PAD_LINK_CHECK_NOTHING) ||
      !gst_element_link(prefer, decode) || !gst_element_link_many(convert, scale, rate, sink, nullptr))
    return E_FAIL;
  g_signal_connect(decode, "pad-added", G_CALLBACK(LinkDecoded), convert);
  g_signal_connect(decode, "autoplug-select", G_CALLBACK(ChooseDecoder), &impl_->outputFormat);
  g_signal_connect(decode, "element-added", G_CALLBACK(LendToJpegDecoder), &impl_->lent);
  GstPad* input = gst_element_get_static_pad(convert, "sink");
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, WatchInputCaps, &impl_->input, nullptr);
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, ChooseOutputForInput, &impl_->nativeYuy2, nullptr);
  gst_object_unref(input);
  impl_->prefer = prefer;
  impl_->convert = convert;
  impl_->sink = sink;
  return S_OK;
}

HRESULT CaptureReader::SetOutputType(gfx::Format format, uint32_t width, uint32_t height, uint32_t fpsNum,
                                      uint32_t fpsDen) {
  const char* name = FormatName(format);
  if (!impl_->sink || !name) return kCaptureInvalidMediaType;
  impl_->Stop(GST_STATE_READY);
  impl_->outputFormat = format;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, name, "width", G_TYPE_INT,
                                      static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                                      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  if (fpsNum > 0 && fpsDen > 0)
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, static_cast<int>(fpsNum), static_cast<int>(fpsDen),
                        nullptr);
  g_object_set(impl_->sink, "caps", caps, nullptr);
  if (format == gfx::FORMAT_B8G8R8A8_UNORM && width % 2 == 0) {
    GstCaps* yuy2First = gst_caps_copy(caps);
    gst_caps_set_simple(yuy2First, "format", G_TYPE_STRING, FormatName(gfx::FORMAT_YUY2), "colorimetry",
                        G_TYPE_STRING, "bt709", nullptr);
    gst_caps_append(yuy2First, gst_caps_ref(caps));
    impl_->nativeYuy2.Arm(impl_->sink, caps, yuy2First);
    gst_caps_unref(yuy2First);
  } else {
    impl_->nativeYuy2.Disarm();
  }
  gst_caps_unref(caps);
  caps = PreferredSourceCaps(width, height, fpsNum, fpsDen);
  g_object_set(impl_->prefer, "caps", caps, nullptr);
  gst_caps_unref(caps);
  HRESULT hr = S_OK;
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    hr = impl_->PollBus();
    if (hr == S_OK) hr = E_FAIL;
  } else {
    hr = impl_->WaitUntilPlaying();
  }
  if (hr != S_OK) impl_->Stop(GST_STATE_READY);
  return hr;
}

HRESULT CaptureReader::ReadSample(uint32_t* streamFlags, const CaptureSample** sample) {
  *streamFlags = 0;
  *sample = nullptr;
  Impl& m = *impl_;
  m.ReleaseSample();
  if (!m.sink) return E_FAIL;
  GstClockTime waited = 0;
  while (waited < kGapTimeout) {
    if (m.input.TakeChange()) {
      *streamFlags = kCaptureTypeChanged;
      return S_OK;
    }
    m.held = gst_app_sink_try_pull_sample(GST_APP_SINK(m.sink), kReadSlice);
    if (m.held) {
      if (m.FillSample()) *sample = &m.sample;
      return S_OK;
    }
    if (gst_app_sink_is_eos(GST_APP_SINK(m.sink))) return kCaptureEndOfStream;
    HRESULT hr = m.PollBus();
    if (hr != S_OK) return hr;
    waited += kReadSlice;
  }
  return S_OK;
}

void CaptureReader::SetFrameMemory(std::shared_ptr<ICaptureFrameMemory> memory) { impl_->lent.Set(std::move(memory)); }

void CaptureReader::Close() { impl_->Release(); }

}  // namespace capture
