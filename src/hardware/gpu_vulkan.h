// The Vulkan device list of this process (which then keeps the Vulkan loader
// and its drivers mapped), and the text form in which the graphics probe
// program hands that list to the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

struct GpuAdapter {
  uint32_t vendor = 0;
  uint32_t device = 0;
  std::string name;
  bool cpu = false;         // a software device (llvmpipe and the like)
  bool integrated = false;  // shares the system memory
  uint32_t apiVersion = 0;
  bool rayTracing = false;   // ray-tracing pipelines with acceleration structures
  bool meshShader = false;   // mesh shaders (EXT or NV)
  uint32_t dedicatedMB = 0;  // device-local heaps; 0 for integrated and CPU devices
  int32_t usageMB = 0;       // device-local usage, when the driver reports a budget
  int32_t budgetMB = 0;
};

// Every Vulkan device seen from this process; none when the loader or an
// instance cannot be had. Opens the Vulkan loader, which stays loaded.
std::vector<GpuAdapter> VulkanAdapters();

// One "gpu" line per adapter (tab-separated numbers, the name last), then
// "end".
std::string FormatGpuRecords(const std::vector<GpuAdapter>& adapters);
// Reads what FormatGpuRecords wrote; lines that are not records are skipped.
// False (and *out unchanged) without the end line or with a malformed record.
bool ParseGpuRecords(const std::string& text, std::vector<GpuAdapter>* out);

}  // namespace qm::hardware
