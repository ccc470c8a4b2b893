/*
 * Opens the Vulkan loader at run time, creates a throwaway instance and fills one GpuAdapter per
 * physical device: its ids, type, API version, ray-tracing and mesh-shader features, and
 * device-local memory totals. FormatGpuRecords turns that list into tab-separated text, and
 * ParseGpuRecords reads it back under strict checks, so the list can cross from the probe child to
 * the launcher. Both functions depend on the same order of the ten numeric fields, so a change to
 * one must be made in the other. The loader handle and its entry point are looked up once and kept
 * for the process.
 */
#include "hardware/gpu_vulkan.h"

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_HW_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QM_HW_LSAN 1
#endif
#ifdef QM_HW_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::hardware {
namespace {

// The versioned library name is tried first, then the unversioned one. The handle is never closed,
// so the cached entry point stays valid; if neither library opens, null is cached for good.
PFN_vkGetInstanceProcAddr LoadVulkan() {
  static std::once_flag once;
  static PFN_vkGetInstanceProcAddr gipa = nullptr;
  std::call_once(once, [] {
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
    if (lib) gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  });
  return gipa;
}

bool HasExtension(const std::vector<VkExtensionProperties>& exts, const char* name) {
  for (const auto& e : exts) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<GpuAdapter> VulkanAdapters() {
#ifdef QM_HW_LSAN
  // Graphics drivers keep allocations past the instance's end; they are not ours.
  __lsan::ScopedDisabler driver_allocations;
#endif
  std::vector<GpuAdapter> out;
  PFN_vkGetInstanceProcAddr gipa = LoadVulkan();
  if (!gipa) return out;
  // This entry point is missing on 1.0-only loaders, so a null pointer leaves loader_version at
  // 1.0.
  auto enum_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(gipa(nullptr, "vkEnumerateInstanceVersion"));
  auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
  if (!create_instance) return out;
  uint32_t loader_version = VK_API_VERSION_1_0;
  if (enum_version) enum_version(&loader_version);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "hardware probe";
  // Requests at most 1.1, the version the features and memory queries below need; a 1.0 loader may
  // reject any higher request.
  app.apiVersion = loader_version >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ci.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create_instance(&ci, nullptr, &instance) != VK_SUCCESS) return out;

#define QM_VK(name) auto name = reinterpret_cast<PFN_##name>(gipa(instance, #name))
  QM_VK(vkDestroyInstance);
  QM_VK(vkEnumeratePhysicalDevices);
  QM_VK(vkGetPhysicalDeviceProperties);
  QM_VK(vkEnumerateDeviceExtensionProperties);
  QM_VK(vkGetPhysicalDeviceFeatures2);
  QM_VK(vkGetPhysicalDeviceMemoryProperties);
  QM_VK(vkGetPhysicalDeviceMemoryProperties2);
#undef QM_VK
  if (!vkDestroyInstance) return out;
  uint32_t count = 0;
  if (vkEnumeratePhysicalDevices && vkGetPhysicalDeviceProperties && vkEnumerateDeviceExtensionProperties &&
      vkGetPhysicalDeviceMemoryProperties && vkEnumeratePhysicalDevices(instance, &count, nullptr) == VK_SUCCESS &&
      count > 0) {
    std::vector<VkPhysicalDevice> devices(count);
    // The count can shrink between the two calls, in which case VK_INCOMPLETE (a positive code)
    // comes back; >= 0 accepts that result, and the resize keeps only the entries that were
    // written.
    if (vkEnumeratePhysicalDevices(instance, &count, devices.data()) >= 0) {
      devices.resize(count);
      for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(pd, &props);
        GpuAdapter a;
        a.vendor = props.vendorID;
        a.device = props.deviceID;
        a.name = props.deviceName;
        a.apiVersion = props.apiVersion;
        a.cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        a.integrated = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;

        uint32_t n = 0;
        std::vector<VkExtensionProperties> exts;
        // Uses the usual count-then-fill pair of calls; if the fill fails the list is cleared, so
        // every extension check below reads false.
        if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr) == VK_SUCCESS && n > 0) {
          exts.resize(n);
          if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, exts.data()) >= 0)
            exts.resize(n);
          else
            exts.clear();
        }
        // Ray tracing counts only when both the pipeline and the acceleration-structure extensions
        // are present.
        bool has_rt = HasExtension(exts, VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME) &&
                      HasExtension(exts, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
        bool has_mesh_ext = HasExtension(exts, VK_EXT_MESH_SHADER_EXTENSION_NAME);
        bool has_mesh_nv = HasExtension(exts, VK_NV_MESH_SHADER_EXTENSION_NAME);
        bool has_budget = HasExtension(exts, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

        // The chain takes only the structs whose extension the device lists; `next` always points
        // at the tail's pNext, so each struct present is linked after the previous one.
        if (vkGetPhysicalDeviceFeatures2 && props.apiVersion >= VK_API_VERSION_1_1) {
          VkPhysicalDeviceRayTracingPipelineFeaturesKHR rt{};
          rt.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR;
          VkPhysicalDeviceMeshShaderFeaturesEXT mesh{};
          mesh.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT;
          VkPhysicalDeviceMeshShaderFeaturesNV mesh_nv{};
          mesh_nv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_NV;
          VkPhysicalDeviceFeatures2 f2{};
          f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
          void** next = &f2.pNext;
          if (has_rt) {
            *next = &rt;
            next = &rt.pNext;
          }
          if (has_mesh_ext) {
            *next = &mesh;
            next = &mesh.pNext;
          }
          if (has_mesh_nv) {
            *next = &mesh_nv;
            next = &mesh_nv.pNext;
          }
          vkGetPhysicalDeviceFeatures2(pd, &f2);
          // An extension that is listed but whose feature bit is 0 still yields false.
          a.rayTracing = has_rt && rt.rayTracingPipeline;
          a.meshShader = (has_mesh_ext && mesh.meshShader) || (has_mesh_nv && mesh_nv.meshShader);
        }

        VkPhysicalDeviceMemoryProperties mp{};
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        bool got_budget = false;
        // Budget figures are read only when the extension is listed and the device is at 1.1 or
        // later; otherwise only the plain heap sizes are read and usage and budget stay 0.
        if (has_budget && vkGetPhysicalDeviceMemoryProperties2 && props.apiVersion >= VK_API_VERSION_1_1) {
          VkPhysicalDeviceMemoryProperties2 mp2{};
          mp2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
          mp2.pNext = &budget;
          vkGetPhysicalDeviceMemoryProperties2(pd, &mp2);
          mp = mp2.memoryProperties;
          got_budget = true;
        } else {
          vkGetPhysicalDeviceMemoryProperties(pd, &mp);
        }
        // Integrated and CPU devices keep 0 MB, since their heaps are system memory. Device-local
        // heaps are summed, e.g. 8 GiB plus a 256 MiB local window gives 8192 + 256 = 8448 MB.
        if (!a.cpu && !a.integrated) {
          uint64_t local = 0, usage = 0, budget_bytes = 0;
          // The bound on VK_MAX_MEMORY_HEAPS keeps a bad heap count from indexing past the fixed
          // arrays.
          for (uint32_t h = 0; h < mp.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h) {
            if (!(mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
            local += mp.memoryHeaps[h].size;
            if (got_budget) {
              usage += budget.heapUsage[h];
              budget_bytes += budget.heapBudget[h];
            }
          }
          a.dedicatedMB = static_cast<uint32_t>(local / 1048576);
          a.usageMB = static_cast<int32_t>(usage / 1048576);
          a.budgetMB = static_cast<int32_t>(budget_bytes / 1048576);
        }
        out.push_back(std::move(a));
      }
    }
  }
  // The device handles are not used after this point; everything needed was already copied into
  // the adapters.
  vkDestroyInstance(instance, nullptr);
  return out;
}

namespace {

// Names travel on one line between tab-separated numbers.
std::string OneLineName(const std::string& name) {
  // A tab or line break left in a name would split its record into wrong fields or lines.
  std::string out = name;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// Accepts plain decimal digits only (no sign, no spaces), at most 20 of them. Overflow is caught
// when dividing by 10 no longer gives back the previous value: 1844674407370955161 followed by 6
// wraps to 0 and is rejected, while followed by 5 it gives 18446744073709551615 and is accepted.
bool ParseUint(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// Bools are written as 0 or 1. Negative usage and budget values are written as 0, because the
// parser accepts digits only. Example record:
// "gpu\t1\t2\t0\t0\t4198400\t1\t0\t8448\t512\t7680\tname".
std::string FormatGpuRecords(const std::vector<GpuAdapter>& adapters) {
  std::string out;
  for (const GpuAdapter& a : adapters) {
    out += "gpu";
    for (uint64_t v : {uint64_t{a.vendor}, uint64_t{a.device}, uint64_t{a.cpu}, uint64_t{a.integrated},
                       uint64_t{a.apiVersion}, uint64_t{a.rayTracing}, uint64_t{a.meshShader}, uint64_t{a.dedicatedMB},
                       static_cast<uint64_t>(a.usageMB < 0 ? 0 : a.usageMB),
                       static_cast<uint64_t>(a.budgetMB < 0 ? 0 : a.budgetMB)}) {
      out += '\t';
      out += std::to_string(v);
    }
    out += '\t';
    out += OneLineName(a.name);
    out += '\n';
  }
  // The end line marks complete output; without it the parser fails.
  out += "end\n";
  return out;
}

bool ParseGpuRecords(const std::string& text, std::vector<GpuAdapter>* out) {
  std::vector<GpuAdapter> adapters;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line with no trailing newline means the output was cut short.
    if (eol == std::string::npos) return false;  // cut short
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line == "end") {
      *out = std::move(adapters);
      return true;
    }
    // Anything else the child's libraries printed is not ours.
    if (line.compare(0, 4, "gpu\t") != 0) continue;
    std::vector<std::string> fields;
    size_t start = 4;
    // Exactly ten fields, each ending in a tab, must be present; the rest of the line is taken as
    // the name.
    for (int i = 0; i < 10; ++i) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) return false;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    uint64_t v[10];
    const uint64_t u32 = 0xffffffffu, i32 = 0x7fffffffu;
    // These are per-field limits: the flags must be 0 or 1, the ids and API version must fit 32
    // bits, and the MB figures must fit int32. A flag written as "2" therefore fails the whole
    // parse.
    const uint64_t max[10] = {u32, u32, 1, 1, u32, 1, 1, u32, i32, i32};
    for (int i = 0; i < 10; ++i)
      if (!ParseUint(fields[i], max[i], &v[i])) return false;
    GpuAdapter a;
    a.vendor = static_cast<uint32_t>(v[0]);
    a.device = static_cast<uint32_t>(v[1]);
    a.cpu = v[2] != 0;
    a.integrated = v[3] != 0;
    a.apiVersion = static_cast<uint32_t>(v[4]);
    a.rayTracing = v[5] != 0;
    a.meshShader = v[6] != 0;
    a.dedicatedMB = static_cast<uint32_t>(v[7]);
    a.usageMB = static_cast<int32_t>(v[8]);
    a.budgetMB = static_cast<int32_t>(v[9]);
    a.name = line.substr(start);
    adapters.push_back(std::move(a));
  }
  return false;  // no end line: the child did not finish
}

}  // namespace qm::hardware
