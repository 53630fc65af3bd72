#include "platform/capture/jpeg_decoder.h"

#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Output frames live in blocks that come back here when downstream lets go
// of them. A buffer pool cannot keep them: the rate adapter holds on to the
// previous frame, so each buffer's memory is shared by a copy when the pool
// gets it back, and the pool frees it. A fresh 8 MB block per 1080p frame
// costs more in page faults than decoding the picture.
class BlockStore {
 public:
  ~BlockStore() {
    for (uint8_t* block : free_) std::free(block);
  }

  // A block of `size` bytes (blocks of another size are let go).
  uint8_t* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (size != size_) {
        for (uint8_t* block : free_) std::free(block);
        free_.clear();
        size_ = size;
      }
      if (!free_.empty()) {
        uint8_t* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return static_cast<uint8_t*>(std::aligned_alloc(kAlignment, (size + kAlignment - 1) / kAlignment * kAlignment));
  }

  void Give(uint8_t* block, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == size_ && free_.size() < kMaxFreeBlocks) {
      free_.push_back(block);
      return;
    }
    std::free(block);
  }

 private:
  static constexpr size_t kAlignment = 64;
  // Frames in flight: the decoder's, the rate adapter's previous one, the
  // sink's queue and the reader's.
  static constexpr size_t kMaxFreeBlocks = 6;
  std::mutex mutex_;
  size_t size_ = 0;
  std::vector<uint8_t*> free_;
};

// One output frame's block and where it goes back to.
struct Lease {
  std::shared_ptr<BlockStore> store;
  uint8_t* block;
  size_t size;
};

void ReturnBlock(gpointer data) {
  auto* lease = static_cast<Lease*>(data);
  lease->store->Give(lease->block, lease->size);
  delete lease;
}

// One output frame's memory lent by the reader's client.
struct Loan {
  std::shared_ptr<capture::ICaptureFrameMemory> lender;
  uint8_t* memory;
};

void ReturnLoan(gpointer data) {
  auto* loan = static_cast<Loan*>(data);
  loan->lender->Return(loan->memory);
  delete loan;
}

struct VeloraJpegDec {
  GstVideoDecoder parent;
  tjhandle decompressor;
  GstVideoCodecState* input;
  std::shared_ptr<BlockStore>* blocks;  // outlives the element while frames are out
  // Set from the reader's thread while the element is made, read by its
  // streaming thread: guarded by the object lock.
  std::shared_ptr<capture::ICaptureFrameMemory>* lender;
};

struct VeloraJpegDecClass {
  GstVideoDecoderClass parent_class;
};

GType velora_jpeg_dec_get_type();
G_DEFINE_TYPE(VeloraJpegDec, velora_jpeg_dec, GST_TYPE_VIDEO_DECODER)

VeloraJpegDec* Self(GstVideoDecoder* decoder) { return reinterpret_cast<VeloraJpegDec*>(decoder); }

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/jpeg"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                           GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("BGRA")));

gboolean Start(GstVideoDecoder* decoder) {
  VeloraJpegDec* self = Self(decoder);
  if (!self->decompressor) self->decompressor = tjInitDecompress();
  return self->decompressor != nullptr;
}

gboolean Stop(GstVideoDecoder* decoder) {
  VeloraJpegDec* self = Self(decoder);
  if (self->decompressor) tjDestroy(self->decompressor);
  self->decompressor = nullptr;
  g_clear_pointer(&self->input, gst_video_codec_state_unref);
  return TRUE;
}

gboolean SetFormat(GstVideoDecoder* decoder, GstVideoCodecState* state) {
  VeloraJpegDec* self = Self(decoder);
  g_clear_pointer(&self->input, gst_video_codec_state_unref);
  self->input = gst_video_codec_state_ref(state);
  return TRUE;
}

// The output caps follow the size of the JPEG itself, which may differ from
// what the source's caps claim.
bool EnsureOutputSize(GstVideoDecoder* decoder, int width, int height) {
  GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);
  const bool same = output && GST_VIDEO_INFO_WIDTH(&output->info) == width &&
                    GST_VIDEO_INFO_HEIGHT(&output->info) == height;
  if (output) gst_video_codec_state_unref(output);
  if (same) return true;
  output = gst_video_decoder_set_output_state(decoder, GST_VIDEO_FORMAT_BGRA, static_cast<guint>(width),
                                              static_cast<guint>(height), Self(decoder)->input);
  if (!output) return false;
  gst_video_codec_state_unref(output);
  return gst_video_decoder_negotiate(decoder);
}

std::shared_ptr<capture::ICaptureFrameMemory> LenderOf(VeloraJpegDec* self) {
  GST_OBJECT_LOCK(self);
  std::shared_ptr<capture::ICaptureFrameMemory> lender = *self->lender;
  GST_OBJECT_UNLOCK(self);
  return lender;
}

// A frame that does not decode is dropped, as cameras now and then send a
// damaged one; a warning (for example a truncated scan) still gives a picture.
GstFlowReturn HandleFrame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame) {
  VeloraJpegDec* self = Self(decoder);
  GstMapInfo in;
  if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) return gst_video_decoder_drop_frame(decoder, frame);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(self->decompressor, in.data, in.size, &width, &height, &subsampling, &colorspace) != 0) {
    gst_buffer_unmap(frame->input_buffer, &in);
    return gst_video_decoder_drop_frame(decoder, frame);
  }
  if (!EnsureOutputSize(decoder, width, height)) {
    gst_buffer_unmap(frame->input_buffer, &in);
    gst_video_decoder_drop_frame(decoder, frame);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);
  const size_t size = GST_VIDEO_INFO_SIZE(&output->info);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&output->info, 0);
  gst_video_codec_state_unref(output);
  GstMemory* memory = nullptr;
  uint8_t* block = nullptr;
  if (std::shared_ptr<capture::ICaptureFrameMemory> lender = LenderOf(self)) {
    block = lender->Lend(static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(stride));
    if (block)
      memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), block, size, 0, size,
                                      new Loan{std::move(lender), block}, ReturnLoan);
  }
  if (!block) {
    block = (*self->blocks)->Take(size);
    if (!block) {
      gst_buffer_unmap(frame->input_buffer, &in);
      gst_video_decoder_drop_frame(decoder, frame);
      return GST_FLOW_ERROR;
    }
    memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), block, size, 0, size,
                                    new Lease{*self->blocks, block, size}, ReturnBlock);
  }
  frame->output_buffer = gst_buffer_new();
  gst_buffer_append_memory(frame->output_buffer, memory);
  // Chroma samples are repeated rather than interpolated, as the GPU layer
  // reads a YUV camera's chroma; libjpeg-turbo then upsamples and converts
  // in one pass.
  const bool decoded = tjDecompress2(self->decompressor, in.data, in.size, block, width, stride, height, TJPF_BGRA,
                                     TJFLAG_FASTUPSAMPLE) == 0 ||
                       tjGetErrorCode(self->decompressor) == TJERR_WARNING;
  gst_buffer_unmap(frame->input_buffer, &in);
  return decoded ? gst_video_decoder_finish_frame(decoder, frame) : gst_video_decoder_drop_frame(decoder, frame);
}

void Finalize(GObject* object) {
  Stop(GST_VIDEO_DECODER(object));
  delete Self(GST_VIDEO_DECODER(object))->blocks;
  delete Self(GST_VIDEO_DECODER(object))->lender;
  G_OBJECT_CLASS(velora_jpeg_dec_parent_class)->finalize(object);
}

void velora_jpeg_dec_class_init(VeloraJpegDecClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sinkTemplate);
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  gst_element_class_set_static_metadata(element, "JPEG to BGRA decoder", "Codec/Decoder/Image",
                                        "Decodes JPEG images straight to BGRA with libjpeg-turbo", "Velora");
  GstVideoDecoderClass* video = GST_VIDEO_DECODER_CLASS(klass);
  video->start = Start;
  video->stop = Stop;
  video->set_format = SetFormat;
  video->handle_frame = HandleFrame;
}

void velora_jpeg_dec_init(VeloraJpegDec* self) {
  self->decompressor = nullptr;
  self->input = nullptr;
  self->blocks = new std::shared_ptr<BlockStore>(std::make_shared<BlockStore>());
  self->lender = new std::shared_ptr<capture::ICaptureFrameMemory>();
  // Cameras and encoders send one whole picture per buffer.
  gst_video_decoder_set_packetized(GST_VIDEO_DECODER(self), TRUE);
}

}  // namespace

bool RegisterJpegToBgraDecoder() {
  static const bool registered =
      gst_element_register(nullptr, kJpegToBgraDecoderName, GST_RANK_MARGINAL, velora_jpeg_dec_get_type());
  return registered;
}

void LendJpegDecoderFrameMemory(GstElement* decoder, std::shared_ptr<capture::ICaptureFrameMemory> memory) {
  if (!decoder || G_OBJECT_TYPE(decoder) != velora_jpeg_dec_get_type()) return;
  VeloraJpegDec* self = Self(GST_VIDEO_DECODER(decoder));
  GST_OBJECT_LOCK(self);
  self->lender->swap(memory);
  GST_OBJECT_UNLOCK(self);
}
