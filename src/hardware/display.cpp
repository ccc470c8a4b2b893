/*
 * Reads connector modes from the kernel's DRM entries under the hardware root and reshapes them
 * into the distinct, ratio-limited sizes that qm_ku_enum_display lists.
 */
#include "hardware/display.h"

#include <cstdio>
#include <set>
#include <string>

#include "hardware/hw_base.h"

namespace qm::hardware {

std::vector<DisplayMode> PrimaryDisplayModes() {
  std::vector<DisplayMode> modes;
  for (const std::string& name : ListRootDir("/sys/class/drm")) {
    // Only connector entries such as card0-DP-1 pass, since card0 itself has no hyphen; the status
    // must read exactly "connected".
    if (name.compare(0, 4, "card") != 0 || name.find('-') == std::string::npos) continue;
    std::string base = "/sys/class/drm/" + name;
    if (ReadRootLine(base + "/status") != "connected") continue;
    std::string text;
    if (!ReadRootFile(base + "/modes", text, 65536)) continue;
    for (const std::string& line : SplitLines(text)) {
      unsigned w = 0, h = 0;
      if (std::sscanf(line.c_str(), "%ux%u", &w, &h) == 2 && w > 0 && h > 0) modes.push_back({w, h, 60, 32});
    }
    // A connected connector with no parsable mode does not end the search.
    if (!modes.empty()) break;
  }
  return modes;
}

std::vector<std::pair<int32_t, int32_t>> AdjustedResolutions(const std::vector<DisplayMode>& modes) {
  std::set<std::pair<int32_t, int32_t>> sizes;
  for (const DisplayMode& m : modes) {
    if (m.width < 1280u || m.height < 720u) continue;
    uint32_t w = m.width, h = m.height;
    // Ratios are compared by cross-multiplying: 1280x1024 is narrower than 4:3 and becomes
    // 1280x960; 2560x1080 is wider than 1366:768 and becomes 1920x1080 after truncation; 1280x720
    // passes both tests unchanged.
    if (static_cast<uint64_t>(w) * 600 < static_cast<uint64_t>(h) * 800) {
      h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(w) * 3.0f / 4.0f));
    } else if (static_cast<uint64_t>(w) * 768 > static_cast<uint64_t>(h) * 1366) {
      w = static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(h) * 1.778646f));
    }
    sizes.insert({static_cast<int32_t>(w), static_cast<int32_t>(h)});
  }
  return {sizes.begin(), sizes.end()};
}

}  // namespace qm::hardware
