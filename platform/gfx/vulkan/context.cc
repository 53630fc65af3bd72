// The Vulkan context's command batches and draws: a ring of batches, each a
// command buffer with its descriptor pool and fence, recorded while the GPU
// runs the others; draws are dynamic-rendering passes.
#include "platform/gfx/vulkan/context.h"

#include <algorithm>
#include <cstring>

#include "platform/gfx/compiler.h"

namespace gfx::vulkan {

namespace {
// Descriptor sets one batch can hold; a full batch is submitted early.
constexpr uint32_t kSetsPerBatch = 256;
// What an unbound constant-buffer slot reads: zeros.
constexpr uint32_t kDummyConstantBytes = 4096;
}  // namespace

// Order matters here. The recording batch is submitted and every batch retired, which drops the
// references the batches kept. The device is then idle before the fences and pools are destroyed,
// since nothing may still be pending on them.
VContext::~VContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  Submit();
  for (auto& b : batches_) Retire(b);
  // Also covers work no fence tracked, such as a batch whose submit failed and so was never waited
  // on.
  vkDeviceWaitIdle(core_->device);
  for (auto& b : batches_) {
    vkDestroyFence(core_->device, b.fence, nullptr);
    vkDestroyDescriptorPool(core_->device, b.descriptors, nullptr);
    vkDestroyCommandPool(core_->device, b.pool, nullptr);
  }
  uploads_.clear();
  scratchIn_.reset();
  scratchOut_.reset();
  // Init can return early, so these may never have been created.
  if (dummySampler_) vkDestroySampler(core_->device, dummySampler_, nullptr);
  if (dummyView_) vkDestroyImageView(core_->device, dummyView_, nullptr);
  core_->Destroy(&dummyImage_);
  core_->Destroy(&dummyConstants_);
}

// A failure returns at once, which leaves the later handles null. The destructor still runs over
// all batches.
HRESULT VContext::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  VkDevice dev = core_->device;
  for (auto& b : batches_) {
    VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Transient, because Recording resets the whole pool each time the batch slot is reused,
    // rather than resetting single buffers.
    cpci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    cpci.queueFamilyIndex = core_->queueFamily;
    VkResult r = vkCreateCommandPool(dev, &cpci, nullptr, &b.pool);
    if (r != VK_SUCCESS) return FromVk(r);
    VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbai.commandPool = b.pool;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(dev, &cbai, &b.cmd);
    if (r != VK_SUCCESS) return FromVk(r);
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created unsignalled: Retire waits only on batches marked submitted, so a fresh fence is
    // never waited on.
    r = vkCreateFence(dev, &fci, nullptr, &b.fence);
    if (r != VK_SUCCESS) return FromVk(r);
    // Sized for kSetsPerBatch full draw sets. AllocateSet submits once a batch holds that many
    // sets, so the pool never runs dry. Storage buffers get two per set, e.g. 256 × 2 = 512.
    VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerBatch * kDrawConstantBuffers},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSetsPerBatch * kDrawTextures},
        {VK_DESCRIPTOR_TYPE_SAMPLER, kSetsPerBatch * kDrawSamplers},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerBatch * 2}};
    VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpci.maxSets = kSetsPerBatch;
    dpci.poolSizeCount = 4;
    dpci.pPoolSizes = sizes;
    r = vkCreateDescriptorPool(dev, &dpci, nullptr, &b.descriptors);
    if (r != VK_SUCCESS) return FromVk(r);
    b.keep.reserve(64);
  }
  // Mapped at creation, so it can be zeroed from the host. An unbound constant-buffer slot then
  // reads zeros up to 4096 bytes.
  HRESULT hr = core_->MakeBuffer(kDummyConstantBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true,
                                 &dummyConstants_);
  if (FAILED(hr)) return hr;
  std::memset(dummyConstants_.mapped, 0, kDummyConstantBytes);
  // A 1×1 image for unbound texture slots. TRANSFER_DST lets Clear zero it.
  hr = core_->MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 1, 1,
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &dummyImage_);
  if (FAILED(hr)) return hr;
  hr = MakeView(dummyImage_.image, VK_FORMAT_R8G8B8A8_UNORM, false, &dummyView_);
  if (FAILED(hr)) return hr;
  // A zero-initialised create info gives nearest filtering and repeat addressing; it only fills
  // unbound sampler slots.
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkResult r = vkCreateSampler(dev, &sci, nullptr, &dummySampler_);
  if (r != VK_SUCCESS) return FromVk(r);
  // These calls record into a batch that Barrier starts. The batch is not submitted here and goes
  // with the next Submit. The view must reach SHADER_READ_ONLY before any draw binds it.
  Clear(dummyImage_);
  Transition(dummyImage_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  Barrier();
  // Init never marks the device lost itself, so this reports only a loss seen earlier.
  return FailedState();
}

HRESULT VContext::MakeView(VkImage image, VkFormat format, bool opaque, VkImageView* out) {
  VkImageViewCreateInfo ivci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  ivci.image = image;
  ivci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  ivci.format = format;
  // X formats: alpha reads as 1.
  if (opaque) ivci.components.a = VK_COMPONENT_SWIZZLE_ONE;
  // Mip 0, layer 0, colour aspect only.
  ivci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return FromVk(vkCreateImageView(core_->device, &ivci, nullptr, out));
}

void VContext::Draw(uint32_t vertexCount, uint32_t startVertex) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Draw does nothing when the state is incomplete. That covers a non-triangle-list topology, a
  // missing shader or target, an empty viewport, or fewer than three vertices.
  if (lost_ || topology_ != PRIMITIVE_TOPOLOGY_TRIANGLELIST || !vs_ || !ps_ || !target_ ||
      !hasViewport_ || viewport_.width <= 0 || viewport_.height <= 0 || vertexCount < 3)
    return;
  VTexture& rt = *target_->texture;
  uint8_t mask = WriteMask();
  // Fetched from the pixel shader's cache, keyed by vertex shader id, target format and write
  // mask, or created there.
  VkPipeline pipeline = PipelineFor(*vs_, *ps_, rt.images[0].format, mask);
  if (!pipeline) return;
  // The set must be allocated before any Keep or Use. AllocateSet may submit a full batch and
  // start a new one, and the references must land in the batch that actually runs this draw.
  VkDescriptorSet set = AllocateSet(core_->drawSetLayout);
  if (!set) return;

  // The writes point into these arrays, so they must live until vkUpdateDescriptorSets.
  VkDescriptorBufferInfo buffers[kDrawConstantBuffers];
  VkDescriptorImageInfo images[kDrawTextures];
  VkDescriptorImageInfo samplers[kDrawSamplers];
  VkWriteDescriptorSet writes[kDrawConstantBuffers + kDrawTextures + kDrawSamplers];
  uint32_t n = 0;
  auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    VkWriteDescriptorSet& w = writes[n++];
    w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    return w;
  };
  for (uint32_t i = 0; i < kDrawConstantBuffers; ++i) {
    // Both stages share one set, so a pixel-shader buffer in slot i hides the vertex-shader buffer
    // in the same slot.
    VBuffer* b = psConstants_[i] ? psConstants_[i].get() : vsConstants_[i].get();
    if (b) {
      // The range starts at the current version's copy. With stride 256 and version 3 it is offset
      // 768, for byteWidth bytes. lastUse records which batch reads that version.
      buffers[i] = {b->buf.buffer, static_cast<VkDeviceSize>(b->version) * b->stride, b->Desc().byteWidth};
      b->lastUse[b->version] = serial_;
      Keep(psConstants_[i] ? psConstants_[i] : vsConstants_[i]);
    } else {
      buffers[i] = {dummyConstants_.buffer, 0, kDummyConstantBytes};
    }
    write(kBindingBaseConstantBuffer + i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &buffers[i];
  }
  for (uint32_t i = 0; i < kDrawTextures; ++i) {
    VShaderResourceView* v = psViews_[i].get();
    // A texture bound as the target cannot be read at the same time: the
    // slot reads as unbound, as the platform unbinds it.
    if (v && v->texture.get() != &rt) {
      // This only queues the layout change; the Barrier below applies it before rendering starts.
      Transition(v->texture->images[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      images[i] = {VK_NULL_HANDLE, v->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      // Stamps the texture with this batch's serial and keeps it alive until the batch's fence
      // signals.
      Use(v->texture.get());
      Keep(psViews_[i]);
    } else {
      images[i] = {VK_NULL_HANDLE, dummyView_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    write(kBindingBaseTexture + i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &images[i];
  }
  for (uint32_t i = 0; i < kDrawSamplers; ++i) {
    // A SAMPLER descriptor carries no image view or layout.
    samplers[i] = {psSamplers_[i] ? psSamplers_[i]->sampler : dummySampler_, VK_NULL_HANDLE,
                   VK_IMAGE_LAYOUT_UNDEFINED};
    if (psSamplers_[i]) Keep(psSamplers_[i]);
    write(kBindingBaseSampler + i, VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &samplers[i];
  }
  vkUpdateDescriptorSets(core_->device, n, writes, 0, nullptr);

  Transition(rt.images[0], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  Use(&rt);
  Keep(target_);
  Keep(vs_);
  Keep(ps_);
  // Must come before vkCmdBeginRendering. It orders all earlier work, such as uploads and clears,
  // before this draw, and applies the queued layout changes.
  Barrier();
  // This is the batch AllocateSet and Barrier made current; nothing since could have submitted it.
  VkCommandBuffer cmd = batches_[current_].cmd;
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = target_->view;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // LOAD and STORE keep the target's earlier contents, so successive draws build on each other.
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {rt.Desc().width, rt.Desc().height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &color;
  vkCmdBeginRendering(cmd, &ri);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  VkViewport vp{viewport_.topLeftX, viewport_.topLeftY, viewport_.width, viewport_.height,
                viewport_.minDepth, viewport_.maxDepth};
  vkCmdSetViewport(cmd, 0, 1, &vp);
  // The scissor covers the whole target, so only the viewport limits coverage.
  vkCmdSetScissor(cmd, 0, 1, &ri.renderArea);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, core_->drawLayout, 0, 1, &set, 0, nullptr);
  // Leftover vertices are dropped: a count of 7 draws 6, two triangles.
  vkCmdDraw(cmd, vertexCount - vertexCount % 3, 1, startVertex, 0);
  vkCmdEndRendering(cmd);
}

// Submits without waiting; the GPU works while the next batch records.
void VContext::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  Submit();
}

// The recording batch, started when none is; serial_ is its serial.
VContext::Batch& VContext::Recording() {
  // When the slot is reused after a wrap of the ring, Retire first waits for that slot's previous
  // submission. With three batches, the fourth waits on the first. Waiting must come before the
  // resets below, since a pool must not be reset while its commands are pending.
  Batch& b = batches_[current_];
  if (b.recording) return b;
  Retire(b);
  vkResetCommandPool(core_->device, b.pool, 0);
  vkResetDescriptorPool(core_->device, b.descriptors, 0);
  b.sets = 0;
  VkCommandBufferBeginInfo cbbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  cbbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(b.cmd, &cbbi);
  // Serials start at 1 and rise by one per batch, so 0 means no batch.
  b.serial = ++lastSerial_;
  serial_ = b.serial;
  b.recording = true;
  return b;
}

void VContext::Submit() {
  Batch& b = batches_[current_];
  if (!b.recording) return;
  // Host reads of staging memory see what the batch wrote.
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  // Makes GPU writes visible to host reads once the fence has signalled, e.g. staging reads after
  // WaitFor.
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(b.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb,
                       0, nullptr, 0, nullptr);
  vkEndCommandBuffer(b.cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &b.cmd;
  VkResult r = vkQueueSubmit(core_->queue, 1, &si, b.fence);
  b.recording = false;
  // A failed submit leaves submitted false, so Retire never waits on a fence that will not signal.
  b.submitted = r == VK_SUCCESS;
  MarkLost(r);
  // The ring advances even on failure. The next Recording on this slot starts afresh.
  current_ = (current_ + 1) % kBatches;
}

// Waits for the batch's fence and lets go of what it kept.
void VContext::Retire(Batch& b) {
  if (b.submitted) {
    VkResult r = vkWaitForFences(core_->device, 1, &b.fence, VK_TRUE, UINT64_MAX);
    MarkLost(r);
    vkResetFences(core_->device, 1, &b.fence);
    b.submitted = false;
  }
  // max keeps completed_ from moving back when an older batch is retired late. An unused slot has
  // serial 0 and changes nothing.
  completed_ = std::max(completed_, b.serial);
  b.keep.clear();
  // Upload buffers go back to the free list, to be reused by later transfers.
  for (auto& u : b.uploads) freeUploads_.push_back(std::move(u));
  b.uploads.clear();
}

// Returns when the batch with this serial (and every earlier one) is done.
void VContext::WaitFor(uint64_t serial) {
  if (serial <= completed_) return;
  // When the asked-for serial is the one still recording, it is submitted first, or its fence
  // would never signal.
  if (batches_[current_].recording && batches_[current_].serial <= serial) Submit();
  for (auto& b : batches_)
    if (b.submitted && b.serial <= serial) Retire(b);
  // Serials at or below the asked one whose slots were already retired by reuse are covered too.
  completed_ = std::max(completed_, serial);
}

VkDescriptorSet VContext::AllocateSet(VkDescriptorSetLayout layout) {
  // A batch that already holds kSetsPerBatch sets is submitted, and Recording then starts the next
  // slot.
  if (batches_[current_].recording && batches_[current_].sets == kSetsPerBatch) Submit();
  Batch& b = Recording();
  VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsai.descriptorPool = b.descriptors;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  // On failure the caller gets null and skips the draw.
  if (vkAllocateDescriptorSets(core_->device, &dsai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  ++b.sets;
  return set;
}

void VContext::Transition(VkImg& img, VkImageLayout to) {
  // Layouts are tracked on the host. The stored layout changes at once, but the image is only in
  // it after the next Barrier, so callers must record a Barrier before using the image.
  if (img.layout == to) return;
  VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  // Broad access masks match the all-commands barrier that Barrier records.
  ib.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  ib.oldLayout = img.layout;
  ib.newLayout = to;
  ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = img.image;
  ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  pendingImages_.push_back(ib);
  img.layout = to;
}

// Orders every earlier command before every later one and applies the
// pending layout changes: simple, and enough for a few passes a frame.
void VContext::Barrier() {
  // May start a new batch, which is why Clear and Draw take the command buffer only after calling
  // Barrier.
  Batch& b = Recording();
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(b.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                       &mb, 0, nullptr, static_cast<uint32_t>(pendingImages_.size()),
                       pendingImages_.data());
  pendingImages_.clear();
}

void VContext::Clear(VkImg& img) {
  // The image is left in TRANSFER_DST; the caller moves it to its next layout, as Init does.
  Transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  Barrier();
  VkClearColorValue zero{};
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(batches_[current_].cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
}

VkPipeline VContext::PipelineFor(const VVertexShader& vs, VPixelShader& ps, VkFormat format, uint8_t mask) {
  // A linear search, since each pixel shader meets few vertex shader, format and mask
  // combinations.
  for (const auto& v : ps.pipelines)
    if (v.vertexShader == vs.id && v.format == format && v.mask == mask) return v.pipeline;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs.module;
  stages[0].pName = vs.entry.c_str();
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = ps.module;
  stages[1].pName = ps.entry.c_str();
  // There are no vertex attributes, so the vertex shader must produce its data from the vertex
  // index and bound resources.
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vps.viewportCount = 1;
  vps.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Nothing is culled, so winding order does not matter and frontFace has no effect.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Zero initialisation leaves blending off; the shader's colour replaces the target's colour in
  // the masked channels.
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = mask;  // the same bit per channel as the platform's mask
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &attachment;
  // Viewport and scissor are set per draw, so one pipeline serves every viewport.
  VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dynamic;
  // Dynamic rendering: the pipeline names the attachment format instead of a render pass.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo gpci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  gpci.stageCount = 2;
  gpci.pStages = stages;
  gpci.pVertexInputState = &vi;
  gpci.pInputAssemblyState = &ia;
  gpci.pViewportState = &vps;
  gpci.pRasterizationState = &rs;
  gpci.pMultisampleState = &ms;
  gpci.pColorBlendState = &cb;
  gpci.pDynamicState = &ds;
  gpci.layout = core_->drawLayout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult r = vkCreateGraphicsPipelines(core_->device, VK_NULL_HANDLE, 1, &gpci, nullptr, &pipeline);
  MarkLost(r);
  // A failed pipeline is not cached, so the next draw with this combination tries again.
  if (r != VK_SUCCESS) return VK_NULL_HANDLE;
  ps.pipelines.push_back({vs.id, format, mask, pipeline});
  return pipeline;
}

}  // namespace gfx::vulkan
