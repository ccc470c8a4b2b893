// The graphics probe: lists the Vulkan devices and writes them to standard
// output for the launcher, which thereby never maps the Vulkan loader and
// its drivers itself.
#include <cstdio>
#include <string>

#include "hardware/gpu_vulkan.h"

int main() {
  std::string text = qm::hardware::FormatGpuRecords(qm::hardware::VulkanAdapters());
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
