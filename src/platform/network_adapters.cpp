/*
 * Lists the link-layer entries that getifaddrs reports, one AdapterEntry per interface, and
 * derives a machine id from them: the first non-loopback Ethernet or wireless address packed into
 * sixteen hexadecimal digits.
 */
#include "platform/network_adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace qm::platform {

std::vector<AdapterEntry> ListNetworkAdapters() {
  std::vector<AdapterEntry> list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    AdapterEntry e;
    e.name = it->ifa_name ? it->ifa_name : "";
    e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    e.hardware_type = ll->sll_hatype;
    // Both sll_addr and AdapterEntry::address hold eight bytes, so a longer reported length is cut
    // to eight before the copy.
    e.address_length = ll->sll_halen > 8 ? 8 : ll->sll_halen;
    std::memcpy(e.address, ll->sll_addr, e.address_length);
    list.push_back(e);
  }
  freeifaddrs(head);
  return list;
}

std::string MacStringFromAdapters(const std::vector<AdapterEntry>& adapters) {
  uint32_t high = 0, low = 0;
  for (const AdapterEntry& a : adapters) {
    if (a.loopback) continue;
    if (a.hardware_type != ARPHRD_ETHER && a.hardware_type != ARPHRD_IEEE80211) continue;
    uint8_t b[8] = {};
    std::memcpy(b, a.address, a.address_length > 8 ? 8 : a.address_length);
    // A six-byte address 00:1a:2b:3c:4d:5e is padded with zeros to eight bytes, giving high
    // 001a2b3c and low 4d5e0000, so the text is "001a2b3c4d5e0000".
    high = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    low = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    break;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", high, low);
  return text;
}

std::string GetMacString() { return MacStringFromAdapters(ListNetworkAdapters()); }

}  // namespace qm::platform
