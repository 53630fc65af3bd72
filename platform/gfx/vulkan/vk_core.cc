/*
 * Brings up Vulkan for the backend. Core::Create makes the instance, adding the validation layer
 * and a counting message callback when asked for and installed. It then ranks the physical devices
 * and creates one logical device with one graphics-and-compute queue, followed by the fixed draw
 * and video layouts. Buffers and images get memory through Allocate, which picks a type by
 * required and preferred property flags, and each failed step frees what it made. VideoPipeline
 * builds the video compute pipelines on first use and caches up to four under a mutex; the
 * destructor waits for the device to go idle before tearing everything down.
 */
#include "platform/gfx/vulkan/vk_core.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/gfx/compiler.h"
#include "platform/gfx/spirv.h"
#include "platform/gfx/vulkan/video_shaders.h"
#include "platform/gfx/vulkan/vulkan_device.h"

namespace gfx::vulkan {

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// The instance asks for this version, and a candidate device must also report at least this
// apiVersion, besides supporting the dynamicRendering feature.
constexpr uint32_t kRequiredApi = VK_API_VERSION_1_3;  // dynamic rendering is core

// Counts every message the layer passed to the callback, for ValidationMessageCount; atomic
// because the callback runs on whichever thread made the Vulkan call.
std::atomic<uint64_t> gValidationMessages{0};

VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void*) {
  gValidationMessages.fetch_add(1);
  std::fprintf(stderr, "[vulkan validation] %s\n", data && data->pMessage ? data->pMessage : "?");
  // VK_FALSE lets the Vulkan call that raised the message go on as normal; messages are only
  // printed and counted.
  return VK_FALSE;
}

bool HasLayer(const char* name) {
  uint32_t count = 0;
  // The usual two-call enumeration, first the count and then the array; either call failing
  // reports the layer as absent.
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
  for (const auto& l : layers)
    if (std::strcmp(l.layerName, name) == 0) return true;
  return false;
}

// Preference among device types: discrete, integrated, virtual GPU; the
// CPU (software) type last and only when allowed. 0 = not usable.
int TypeRank(VkPhysicalDeviceType type, bool allowSoftware) {
  // With allowSoftware false, a software device ranks 0 like unknown types, so Create never picks
  // it.
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return allowSoftware ? 1 : 0;
    default:
      return 0;
  }
}

const char* TypeName(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete GPU";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated GPU";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "virtual GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "software";
    default:
      return "other";
  }
}

// A queue family that does graphics and compute, or -1.
int GraphicsComputeFamily(VkPhysicalDevice physical) {
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  // The first family with both bits wins; a device where no family has both returns -1 and is
  // skipped by Create.
  for (uint32_t i = 0; i < count; ++i) {
    VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & need) == need) return static_cast<int>(i);
  }
  return -1;
}

bool HasDynamicRendering(VkPhysicalDevice physical) {
  // The 1.3 feature struct is chained behind Features2's pNext so the one query fills both.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  vkGetPhysicalDeviceFeatures2(physical, &f);
  return f13.dynamicRendering == VK_TRUE;
}

}  // namespace

HRESULT FromVk(VkResult result) {
  switch (result) {
    case VK_SUCCESS:
      return S_OK;
    case VK_NOT_READY:
    case VK_TIMEOUT:
      // Not-ready and timeout become "still drawing" rather than failures.
      return DXGI_ERROR_WAS_STILL_DRAWING;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
    case VK_ERROR_TOO_MANY_OBJECTS:
      return E_OUTOFMEMORY;
    case VK_ERROR_DEVICE_LOST:
      return DXGI_ERROR_DEVICE_REMOVED;
    case VK_ERROR_INITIALIZATION_FAILED:
    case VK_ERROR_INCOMPATIBLE_DRIVER:
    case VK_ERROR_LAYER_NOT_PRESENT:
    case VK_ERROR_EXTENSION_NOT_PRESENT:
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
      return DXGI_ERROR_UNSUPPORTED;
    default:
      // Any result not listed, including other success codes such as VK_INCOMPLETE, becomes
      // E_FAIL.
      return E_FAIL;
  }
}

uint64_t ValidationMessageCount() { return gValidationMessages.load(); }

bool ValidationLayerAvailable() { return HasLayer(kValidationLayer); }

HRESULT Core::Create(bool allowSoftware, bool validation, std::shared_ptr<Core>* out,
                     std::string* error) {
  // Stores the message when error is given and passes hr through; core is dropped on that return,
  // so its destructor frees whatever was already created.
  auto fail = [&](HRESULT hr, const std::string& why) {
    if (error) *error = why;
    return hr;
  };
  std::shared_ptr<Core> core(new Core);
  // Validation requested without the layer installed quietly runs without it, so instance creation
  // never fails for a missing layer.
  validation = validation && HasLayer(kValidationLayer);
  if (allowSoftware) {
    // Mesa's software driver filters 8-bit textures with 8-bit weights by
    // default; the beauty filter's skin mask turns that into differences of
    // up to 11/255 from the CPU backend. Its float sampling path agrees
    // within 2/255. Read once, when the driver first starts in the process;
    // a value the user set is kept.
    setenv("GALLIVM_PERF", "no_aos_sampling", 0);
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Velora";
  app.apiVersion = kRequiredApi;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  const char* layers[] = {kValidationLayer};
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  // The layer and the debug-utils extension are enabled only together; without them no messenger
  // is made below.
  if (validation) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = extensions;
  }
  VkResult r = vkCreateInstance(&ici, nullptr, &core->instance_);
  if (r != VK_SUCCESS)
    return fail(DXGI_ERROR_UNSUPPORTED, "no Vulkan driver (vkCreateInstance " + std::to_string(r) + ")");

  if (validation) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(core->instance_, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mci.pfnUserCallback = OnValidationMessage;
    // A missing entry point or failed creation is not treated as an error: messenger_ stays null
    // and no messages are counted.
    if (create) create(core->instance_, &mci, nullptr, &core->messenger_);
  }

  uint32_t count = 0;
  // With no devices the loop below is empty and the not-found error follows.
  vkEnumeratePhysicalDevices(core->instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(core->instance_, &count, devices.data());
  int bestRank = 0;
  int bestFamily = -1;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    int rank = TypeRank(p.deviceType, allowSoftware);
    int family = GraphicsComputeFamily(d);
    // Since bestRank starts at 0 and the test is <=, a rank-0 device is never taken, and among
    // equal ranks the first enumerated is kept. Example: integrated (3) then discrete (4) ends on
    // the discrete; two discrete GPUs keep the first.
    if (rank <= bestRank || family < 0 || p.apiVersion < kRequiredApi || !HasDynamicRendering(d))
      continue;
    bestRank = rank;
    bestFamily = family;
    core->physical_ = d;
    core->properties = p;
  }
  if (!core->physical_)
    return fail(DXGI_ERROR_NOT_FOUND,
                allowSoftware ? "no Vulkan 1.3 device" : "no Vulkan 1.3 hardware GPU");
  // Non-negative here, since a device was only taken with a family of 0 or more.
  core->queueFamily = static_cast<uint32_t>(bestFamily);
  vkGetPhysicalDeviceMemoryProperties(core->physical_, &core->memory_);
  core->name = std::string("Vulkan: ") + core->properties.deviceName + " (" +
               TypeName(core->properties.deviceType) + ")";

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = core->queueFamily;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // Turns on dynamic rendering, which the chosen device was checked to support; no other feature
  // is enabled.
  f13.dynamicRendering = VK_TRUE;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f13};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  r = vkCreateDevice(core->physical_, &dci, nullptr, &core->device);
  if (r != VK_SUCCESS)
    return fail(FromVk(r), "vkCreateDevice failed (" + std::to_string(r) + ") on " + core->name);
  // One queue, index 0 of the chosen family, carries graphics, compute and transfer work.
  vkGetDeviceQueue(core->device, core->queueFamily, 0, &core->queue);
  HRESULT hr = core->MakeLayouts();
  if (FAILED(hr)) return fail(hr, "descriptor layouts could not be made on " + core->name);
  *out = std::move(core);
  return S_OK;
}

Core::~Core() {
  if (device) {
    // Waits until the device has no work left so no pipeline or layout is destroyed while still in
    // use.
    vkDeviceWaitIdle(device);
    for (auto& v : video_)
      if (v.pipeline) vkDestroyPipeline(device, v.pipeline, nullptr);
    // Layouts still null after a failed MakeLayouts are fine here, as Vulkan ignores null handles
    // on destroy.
    vkDestroyPipelineLayout(device, videoLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, videoSetLayout, nullptr);
    vkDestroyPipelineLayout(device, drawLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, drawSetLayout, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  // The messenger is made from the instance, so it is destroyed through the instance's entry point
  // before the instance itself.
  if (messenger_) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance_, messenger_, nullptr);
  }
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

HRESULT Core::MakeLayouts() {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Adds n consecutive bindings from base, one descriptor each; for example base 10 with n 3 gives
  // bindings 10, 11 and 12.
  auto add = [&](uint32_t base, uint32_t n, VkDescriptorType type, VkShaderStageFlags stages) {
    for (uint32_t i = 0; i < n; ++i) bindings.push_back({base + i, type, 1, stages, nullptr});
  };
  VkShaderStageFlags both = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  add(kBindingBaseConstantBuffer, kDrawConstantBuffers, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, both);
  add(kBindingBaseTexture, kDrawTextures, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, both);
  add(kBindingBaseSampler, kDrawSamplers, VK_DESCRIPTOR_TYPE_SAMPLER, both);
  VkDescriptorSetLayoutCreateInfo sci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sci.bindingCount = static_cast<uint32_t>(bindings.size());
  sci.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(device, &sci, nullptr, &drawSetLayout);
  if (r != VK_SUCCESS) return FromVk(r);
  VkPipelineLayoutCreateInfo pci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pci.setLayoutCount = 1;
  pci.pSetLayouts = &drawSetLayout;
  r = vkCreatePipelineLayout(device, &pci, nullptr, &drawLayout);
  if (r != VK_SUCCESS) return FromVk(r);

  // Two storage buffers at the texture and UAV bases, matching the input and output descriptor
  // writes RunVideoJob makes.
  VkDescriptorSetLayoutBinding video[2] = {
      {kBindingBaseTexture, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {kBindingBaseUav, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  // sci and pci are reused: pci.setLayoutCount is still 1 from the draw layout, and only the video
  // layout gets a push-constant range.
  sci.bindingCount = 2;
  sci.pBindings = video;
  r = vkCreateDescriptorSetLayout(device, &sci, nullptr, &videoSetLayout);
  if (r != VK_SUCCESS) return FromVk(r);
  // 128 bytes is Vulkan's guaranteed minimum for maxPushConstantsSize, so this range fits every
  // device.
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, kVideoPushConstantBytes};
  pci.pSetLayouts = &videoSetLayout;
  pci.pushConstantRangeCount = 1;
  pci.pPushConstantRanges = &push;
  return FromVk(vkCreatePipelineLayout(device, &pci, nullptr, &videoLayout));
}

HRESULT Core::Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                       VkMemoryPropertyFlags prefer, VkDeviceMemory* out) {
  int chosen = -1;
  // Takes the first type allowed by memoryTypeBits that has every want flag, moving to a later one
  // only if it has all prefer flags and the current pick lacks them. Example: types 0
  // device-local, 1 visible+coherent, 2 visible+coherent+cached; wanting visible+coherent and
  // preferring cached picks 1, then 2.
  for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
    VkMemoryPropertyFlags f = memory_.memoryTypes[i].propertyFlags;
    if (!(req.memoryTypeBits & (1u << i)) || (f & want) != want) continue;
    if (chosen < 0 || ((f & prefer) == prefer &&
                       (memory_.memoryTypes[chosen].propertyFlags & prefer) != prefer))
      chosen = static_cast<int>(i);
  }
  // No fitting type is reported as out of memory, like a failed vkAllocateMemory.
  if (chosen < 0) return E_OUTOFMEMORY;
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(chosen);
  return FromVk(vkAllocateMemory(device, &mai, nullptr, out));
}

HRESULT Core::MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible, VkBuf* out) {
  *out = {};
  // out was cleared above, so Destroy on any failed step below frees only the pieces already
  // created.
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = size;
  bci.usage = usage;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(device, &bci, nullptr, &out->buffer);
  if (r != VK_SUCCESS) return FromVk(r);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, out->buffer, &req);
  // Host-visible buffers need coherent memory so CPU writes reach the GPU without explicit
  // flushes; other buffers accept any type and prefer device-local.
  HRESULT hr = hostVisible
                   ? Allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                              VK_MEMORY_PROPERTY_HOST_CACHED_BIT, &out->memory)
                   : Allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &out->memory);
  if (SUCCEEDED(hr)) hr = FromVk(vkBindBufferMemory(device, out->buffer, out->memory, 0));
  // mapped points at the buffer's first byte, since the buffer is bound at offset 0 of its memory.
  if (SUCCEEDED(hr) && hostVisible) hr = FromVk(vkMapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, &out->mapped));
  if (FAILED(hr)) {
    Destroy(out);
    return hr;
  }
  // Holds the requested size, not req.size, and is set only on success, so a failed VkBuf reads as
  // size 0.
  out->size = size;
  return S_OK;
}

void Core::Destroy(VkBuf* b) {
  if (b->buffer) vkDestroyBuffer(device, b->buffer, nullptr);
  if (b->memory) vkFreeMemory(device, b->memory, nullptr);  // unmaps as well
  *b = {};
}

HRESULT Core::MakeImage(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                        VkImg* out) {
  *out = {};
  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = format;
  ici.extent = {width, height, 1};
  ici.mipLevels = 1;
  ici.arrayLayers = 1;
  ici.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling in device-local memory is never mapped here; contents reach these images only
  // through GPU copies such as CopyPlanes.
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // out->layout keeps its default UNDEFINED to match, so the context's first transition starts
  // from a layout whose contents need not be kept.
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(device, &ici, nullptr, &out->image);
  if (r != VK_SUCCESS) return FromVk(r);
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, out->image, &req);
  HRESULT hr = Allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &out->memory);
  if (SUCCEEDED(hr)) hr = FromVk(vkBindImageMemory(device, out->image, out->memory, 0));
  if (FAILED(hr)) {
    Destroy(out);
    return hr;
  }
  out->format = format;
  out->width = width;
  out->height = height;
  return S_OK;
}

void Core::Destroy(VkImg* img) {
  if (img->image) vkDestroyImage(device, img->image, nullptr);
  if (img->memory) vkFreeMemory(device, img->memory, nullptr);
  *img = {};
}

HRESULT Core::VideoPipeline(const char* entry, VkPipeline* out) {
  // The lock is held through compilation, so two threads asking for the same entry build it once
  // while the other waits.
  std::lock_guard<std::mutex> lock(videoMutex_);
  for (auto& v : video_)
    if (v.pipeline && v.entry == entry) {
      *out = v.pipeline;
      return S_OK;
    }
  std::vector<uint8_t> code;
  std::string errors;
  HRESULT hr = LoadVideoShader(entry, &code, &errors);
  if (FAILED(hr)) {
    std::fprintf(stderr, "[vulkan] %s: %s\n", entry, errors.c_str());
    return hr;
  }
  // A damaged cache file must fail here, not crash the driver later.
  if (!SpirvValid(code.data(), code.size())) {
    std::fprintf(stderr, "[vulkan] %s: the compiled code is not valid SPIR-V\n", entry);
    return E_INVALIDARG;
  }
  VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  smci.codeSize = code.size();
  smci.pCode = reinterpret_cast<const uint32_t*>(code.data());
  VkShaderModule module;
  VkResult r = vkCreateShaderModule(device, &smci, nullptr, &module);
  if (r != VK_SUCCESS) return FromVk(r);
  VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpci.stage.module = module;
  cpci.stage.pName = entry;
  cpci.layout = videoLayout;
  VkPipeline pipeline;
  r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline);
  // The module is only needed while the pipeline is created, so it is released at once whether
  // creation succeeded or not.
  vkDestroyShaderModule(device, module, nullptr);
  if (r != VK_SUCCESS) return FromVk(r);
  // Stored in the first empty slot; with all four taken the new pipeline is destroyed and E_FAIL
  // returned, so a fifth entry point never gets one.
  for (auto& v : video_)
    if (!v.pipeline) {
      v.entry = entry;
      v.pipeline = pipeline;
      *out = pipeline;
      return S_OK;
    }
  vkDestroyPipeline(device, pipeline, nullptr);
  return E_FAIL;
}

}  // namespace gfx::vulkan
