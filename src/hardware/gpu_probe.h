// Graphics device queries on Vulkan: the adapters with their memory, and the
// feature probes standing in for a Direct3D 12 device. The devices are
// listed by a short-lived child program (the graphics probe beside the
// executable), so that this process never maps the Vulkan loader and its
// drivers; without that program they are listed in this process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/gpu_vulkan.h"

namespace qm::hardware {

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

// The graphics probe program's file name, looked for beside the executable.
extern const char kGpuProbeProgram[];
// Where the probe program is; empty: beside the executable. Tests name the
// built one.
void SetGpuProbeProgramPath(const std::string& path);

// Tests replace the device list.
using GpuAdapterSource = std::vector<GpuAdapter> (*)();
void SetGpuAdapterSourceForTest(GpuAdapterSource source);

}  // namespace qm::hardware
