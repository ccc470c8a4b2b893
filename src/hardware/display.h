// Display modes of the primary display, from the kernel's DRM connectors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qm::hardware {

struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frequency = 0;
  uint32_t bits = 0;
};

// The modes of the first connected connector under /sys/class/drm (in the
// kernel's order, duplicates kept). The kernel lists sizes only: every mode
// answers 60 Hz and 32 bits per pixel.
std::vector<DisplayMode> PrimaryDisplayModes();

// The distinct sizes of at least 1280x720, narrower than 4:3 cut to 4:3 in
// height, wider than 1366:768 cut to that ratio in width; ascending.
std::vector<std::pair<int32_t, int32_t>> AdjustedResolutions(const std::vector<DisplayMode>& modes);

}  // namespace qm::hardware
