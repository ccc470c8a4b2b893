// Graphics device queries on Vulkan: the adapters with their memory, and the
// feature probes standing in for a Direct3D 12 device. The Vulkan loader is
// opened on first use and stays loaded.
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
  bool rayTracing = false;  // ray-tracing pipelines with acceleration structures
  bool meshShader = false;  // mesh shaders (EXT or NV)
  uint32_t dedicatedMB = 0; // device-local heaps; 0 for integrated and CPU devices
  int32_t usageMB = 0;      // device-local usage, when the driver reports a budget
  int32_t budgetMB = 0;
};

// Every Vulkan device of the machine, or none when the loader or an instance
// cannot be had.
std::vector<GpuAdapter> EnumerateGpuAdapters();

// The device a probe uses for the adapter (vendor, device): the one with
// those ids, else the first hardware device, else the first. False when no
// device is there.
bool FindProbeAdapter(uint32_t vendor, uint32_t device, GpuAdapter* out);

// Whether some hardware device (not a CPU device) offers Vulkan 1.1 or later;
// asked once per process.
bool HasHardwareVulkan();

// Tests replace the device list.
using GpuAdapterSource = std::vector<GpuAdapter> (*)();
void SetGpuAdapterSourceForTest(GpuAdapterSource source);

}  // namespace qm::hardware
