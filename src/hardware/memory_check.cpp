/*
 * Decides from slot names and sizes whether installed memory modules form a dual channel, and
 * reports memory speed and type. CheckDualChannel reads the modules and drops empty slots. It lets
 * EvaluateDualChannel classify them, records the flags and locators as a gather line, then prints
 * the verdict by reading flag digits back out of that line. GetMemoryInfo prefers the SMBIOS table
 * and falls back to udev.
 */
#include "hardware/memory_check.h"

#include <cstdio>
#include <map>

#include "hardware/hw_base.h"
#include "hardware/smbios.h"
#include "platform/codepage.h"
#include "runtime/gather.h"

namespace qm::hardware {

bool IsChannelLetter(char c) { return c >= 'A' && c <= 'H'; }
bool IsSlotDigit(char c) { return c >= '0' && c <= '8'; }

bool HasChannelWord(const std::string& locator) {
  return locator.find("Channel") != std::string::npos || locator.find("channel") != std::string::npos;
}

// Accepts exactly "ChannelX-DIMMn" (14 chars), "DIMM_Xn" (7) and "DIMMn" (5), with X in A to H and
// n in 0 to 8.
bool IsKnownLocator(const std::string& s) {
  if (s.size() == 14) {
    return s.compare(0, 7, "Channel") == 0 && IsChannelLetter(s[7]) && s.compare(8, 5, "-DIMM") == 0 &&
           IsSlotDigit(s[13]);
  }
  if (s.size() == 7) return s.compare(0, 5, "DIMM_") == 0 && IsChannelLetter(s[5]) && IsSlotDigit(s[6]);
  if (s.size() == 5) return s.compare(0, 4, "DIMM") == 0 && IsSlotDigit(s[4]);
  return false;
}

// Unlettered slots are paired: positions 1 and 2 both give 1, 3 and 4 give 2, and 0 stays 0.
int32_t SlotPosition(int32_t position, bool lettered) { return lettered ? position : (position + 1) / 2; }

DualChannelVerdict EvaluateDualChannel(const std::vector<SlotModule>& modules) {
  bool unknown_locator = false, lettered = false, asymmetric = false, equal_size = false, dual = false;
  std::vector<std::string> locators;
  std::vector<std::pair<uint64_t, int32_t>> counted;  // capacity, position
  for (const SlotModule& m : modules) {
    if (counted.size() >= 12 || locators.size() >= 12) break;
    const std::string& loc = m.locator;
    locators.push_back(loc);
    // The short locator is still listed in the gather text, but it and every later module are left
    // out of the counting.
    if (loc.size() <= 2) break;
    if (!IsKnownLocator(loc)) unknown_locator = true;
    // Once set, lettered stays set, so all later modules keep their raw digit as position.
    if (IsChannelLetter(loc[loc.size() - 2]) || HasChannelWord(loc)) lettered = true;
    char last = loc.back();
    int32_t position = (last >= '0' && last <= '9') ? last - '0' : 0;
    counted.push_back({m.capacity, SlotPosition(position, lettered)});
  }
  std::map<int32_t, uint64_t> reference;  // position -> first capacity seen there
  for (size_t i = 0; i < counted.size(); ++i) {
    auto [capacity, position] = counted[i];
    auto it = reference.find(position);
    // Two modules on one position with the same capacity set dual; different capacities set
    // asymmetric. Example: "ChannelA-DIMM0" and "ChannelB-DIMM0" with 8 GiB each are lettered
    // through the Channel word, both land on position 0, and dual makes the result false.
    if (it != reference.end()) {
      if (it->second == capacity)
        dual = true;
      else
        asymmetric = true;
    } else {
      reference[position] = capacity;
    }
    // Set by any two modules of equal capacity, whatever their positions.
    for (size_t j = 0; j < i; ++j) {
      if (counted[j].first == capacity) equal_size = true;
    }
  }
  DualChannelVerdict v;
  char head[64];
  // Each flag is one digit, so flag k sits at index 2k; two equal modules on different positions
  // give "0|0|1|0|2".
  std::snprintf(head, sizeof head, "%d|%d|%d|%d|%d", unknown_locator ? 1 : 0, asymmetric ? 1 : 0, equal_size ? 1 : 0,
                dual ? 1 : 0, static_cast<int>(locators.size()));
  v.gather = head;
  for (const std::string& loc : locators) v.gather += "|" + loc;
  if (dual) {
    v.result = false;
  } else if (asymmetric) {
    v.result = false;
  } else {
    v.result = equal_size;
  }
  return v;
}

bool CheckDualChannel() {
  bool readable = false;
  std::vector<MemoryDevice> devices = ReadMemoryDevices(&readable);
  if (!readable) return false;
  std::vector<SlotModule> modules;
  for (const MemoryDevice& d : devices) {
    if (d.sizeBytes == 0) continue;  // an empty slot is no module
    modules.push_back({d.sizeBytes, platform::cp::Utf8ToGbk(d.locator)});
  }
  DualChannelVerdict v = EvaluateDualChannel(modules);
  runtime::GatherPrintf("%s", ("DualChannelInfo=" + v.gather).c_str());
  // The verdict for whoever watches standard output (GBK, as the log).
  if (v.gather.size() > 7 && v.gather[6] == '1') {
    std::fputs(platform::cp::Utf8ToGbk("是双通道\n").c_str(), stdout);
  } else if (v.gather.size() > 3 && v.gather[2] == '1') {
    std::fputs(platform::cp::Utf8ToGbk("是非对称双通道").c_str(), stdout);
  } else if (v.result) {
    std::fputs(platform::cp::Utf8ToGbk("有两个相同大小的内存，但是还没有组成双通道\n").c_str(), stdout);
  } else {
    std::fputs(platform::cp::Utf8ToGbk("不是双通道\n").c_str(), stdout);
  }
  return v.result;
}

void GetMemoryInfo(int32_t* speed, int32_t* type) {
  *speed = 0;
  *type = 0;
  SmbiosTables tables;
  if (ReadSmbiosTables(&tables)) {
    // Only the first type-17 structure counts. If the table reads but has none, both values stay 0
    // and udev is not consulted.
    int64_t at = FindSmbiosStructure(tables, 17);
    if (at < 0) return;
    MemoryDeviceInfo m = ParseMemoryDevice(tables, at);
    *speed = m.speed;
    *type = m.type;
    return;
  }
  // Without access to the table: what udev recorded of the first device.
  std::vector<MemoryDevice> devices = MemoryDevicesFromUdev();
  if (!devices.empty()) {
    *speed = devices.front().speed;
    *type = devices.front().type;
  }
}

}  // namespace qm::hardware
