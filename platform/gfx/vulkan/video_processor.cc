// The Vulkan video processor: each blit copies the input planes into a
// scratch buffer, runs one compute shader of video.hlsl over it and copies
// the result into the output planes.
#include "platform/gfx/compiler.h"
#include "platform/gfx/vulkan/context.h"

namespace gfx::vulkan {

namespace {

constexpr uint32_t kVideoGroupSize = 8;  // numthreads of video.hlsl

// The push constants of video.hlsl (HLSL constant-buffer packing).
struct VideoParams {
  uint32_t width, height, inPitch, outPitch;
  uint32_t inLayout[4];
  uint32_t outLayout[4];
  float kr, kg, kb, yOffset;
  float yScale, cScale, rgbOffset, rgbScale;
  uint32_t chromaOffset, opaque;
  float ya, crR, cbG, crG, cbB;
  uint32_t packBt709;
};
static_assert(sizeof(VideoParams) <= kVideoPushConstantBytes);

void SetLayout(uint32_t out[4], Format f) {
  RgbLayout l = LayoutOf(f);
  out[0] = l.r;
  out[1] = l.g;
  out[2] = l.b;
  out[3] = l.a;
}

uint32_t Groups(uint32_t items) { return (items + kVideoGroupSize - 1) / kVideoGroupSize; }

}  // namespace

HRESULT VContext::RunVideoJob(const VideoJob& job) {
  VTexture& in = static_cast<VTexture&>(*job.in);
  VTexture& out = static_cast<VTexture&>(*job.out);
  Format fin = in.Desc().format, fout = out.Desc().format;
  uint32_t w = in.Desc().width, h = in.Desc().height;

  VideoParams params{};
  params.width = w;
  params.height = h;
  const char* entry = nullptr;
  uint32_t groupsX = Groups(w);
  uint32_t groupsY = Groups(h);
  switch (job.op) {
    case VideoOp::kYuvToRgb:
      entry = fin == FORMAT_NV12 ? "CSNv12ToRgb" : "CSYuy2ToRgb";
      break;
    case VideoOp::kRgbToNv12:
      entry = "CSRgbToNv12";
      params.packBt709 = job.packBt709;
      // One thread per 4 pixels of a row pair.
      groupsX = Groups((w + 3) / 4);
      groupsY = Groups(h / 2);
      break;
    case VideoOp::kRgbToRgb:
      entry = "CSRgbToRgb";
      break;
  }
  const ColorConversion& c = job.conversion;
  params.kr = c.kr;
  params.kg = c.kg;
  params.kb = c.kb;
  params.yOffset = c.yOffset;
  params.yScale = c.yScale;
  params.cScale = c.cScale;
  params.rgbOffset = c.rgbOffset;
  params.rgbScale = c.rgbScale;
  params.ya = c.ya;
  params.crR = c.crR;
  params.cbG = c.cbG;
  params.crG = c.crG;
  params.cbB = c.cbB;
  SetLayout(params.inLayout, fin);
  SetLayout(params.outLayout, fout);
  params.opaque = fin == FORMAT_B8G8R8X8_UNORM;
  // The compute shaders address whole 4-byte words: rows of the scratch
  // copies are padded to a multiple of 4 bytes.
  params.inPitch = AlignUp(w * BytesPerTexel(fin), 4);
  params.outPitch = AlignUp(w * BytesPerTexel(fout), 4);
  params.chromaOffset = (fin == FORMAT_NV12 ? params.inPitch : params.outPitch) * h;

  VkPipeline pipeline;
  HRESULT hr = core_->VideoPipeline(entry, &pipeline);
  if (FAILED(hr)) return hr;
  // The set first: allocating may start a new batch, which must be the one
  // that keeps the scratch buffers.
  VkDescriptorSet set = AllocateSet(core_->videoSetLayout);
  if (!set) return lost_ ? DXGI_ERROR_DEVICE_REMOVED : E_OUTOFMEMORY;
  VkDeviceSize inBytes = static_cast<VkDeviceSize>(params.inPitch) * MemoryRowsOf(in.Desc());
  VkDeviceSize outBytes = static_cast<VkDeviceSize>(params.outPitch) * MemoryRowsOf(out.Desc());
  hr = EnsureScratch(&scratchIn_, inBytes);
  if (SUCCEEDED(hr)) hr = EnsureScratch(&scratchOut_, outBytes);
  if (FAILED(hr)) return hr;
  VkDescriptorBufferInfo bufs[2] = {{scratchIn_->buf.buffer, 0, VK_WHOLE_SIZE},
                                    {scratchOut_->buf.buffer, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[2];
  for (uint32_t i = 0; i < 2; ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = i == 0 ? kBindingBaseTexture : kBindingBaseUav;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &bufs[i];
  }
  vkUpdateDescriptorSets(core_->device, 2, writes, 0, nullptr);

  VkCommandBuffer cmd = batches_[current_].cmd;
  CopyPlanes(&in, scratchIn_->buf.buffer, params.inPitch, true);
  Barrier();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, core_->videoLayout, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, core_->videoLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof params, &params);
  vkCmdDispatch(cmd, groupsX, groupsY, 1);
  CopyPlanes(&out, scratchOut_->buf.buffer, params.outPitch, false);
  return S_OK;
}

// Device-local scratch of at least size bytes; a replaced one stays alive
// until the batch that may still use it is done.
HRESULT VContext::EnsureScratch(std::shared_ptr<SharedBuffer>* scratch, VkDeviceSize size) {
  if (*scratch && (*scratch)->buf.size >= size) {
    Keep(*scratch);
    return S_OK;
  }
  VkBuf buf;
  HRESULT hr = core_->MakeBuffer(size,
                                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 false, &buf);
  if (FAILED(hr)) return hr;
  Recording();
  *scratch = std::make_shared<SharedBuffer>(core_, buf);
  Keep(*scratch);
  return S_OK;
}

}  // namespace gfx::vulkan
