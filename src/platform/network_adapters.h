// The machine's network adapters and the machine id taken from them (the
// first wired or wireless adapter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::platform {

// One network adapter as the machine id sees it.
struct AdapterEntry {
  std::string name;
  bool loopback = false;
  uint16_t hardware_type = 0;  // ARPHRD_* value
  uint8_t address[8] = {};
  uint8_t address_length = 0;
};

// The adapters in the system's order (getifaddrs, link-layer entries only).
std::vector<AdapterEntry> ListNetworkAdapters();

// The machine id of a given adapter list: the first non-loopback Ethernet or
// wireless adapter's first eight address bytes as two big-endian 32-bit
// numbers, "%08x%08x"; sixteen zero digits when none qualifies.
std::string MacStringFromAdapters(const std::vector<AdapterEntry>& adapters);

// The machine id of this machine: 16 lower-case hexadecimal digits.
std::string GetMacString();

}  // namespace qm::platform
