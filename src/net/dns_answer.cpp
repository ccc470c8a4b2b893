// Our own reading of DNS answer messages (bytes from the network).
#include "net/dns_answer.h"

namespace qm::net {
namespace {

// Reads past one (possibly compressed) name; false when it leaves the message.
bool SkipName(const unsigned char* m, size_t size, size_t& at) {
  // The 128-label cap ends the loop on any message; a name still open after it counts as
  // malformed.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= size) return false;
    unsigned char len = m[at];
    if (len == 0) {
      at += 1;
      return true;
    }
    // Top bits 11 mark a two-byte compression pointer that ends the name here, and its target is
    // never followed. Top bits 01 or 10 are refused below.
    if ((len & 0xC0) == 0xC0) {
      if (at + 2 > size) return false;
      at += 2;
      return true;
    }
    if (len & 0xC0) return false;
    at += 1 + len;
  }
  return false;
}

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

DnsAnswer LastAddressRecord(const unsigned char* m, size_t size, uint32_t& address) {
  if (!m || size < 12) return DnsAnswer::kMalformed;
  const uint16_t flags = U16(m + 2);
  // Bit 0x8000 marks a response rather than a query; the low four bits below are its response
  // code, and any non-zero one gives kError.
  if (!(flags & 0x8000)) return DnsAnswer::kMalformed;
  if ((flags & 0x000F) != 0) return DnsAnswer::kError;
  const uint16_t questions = U16(m + 4);
  const uint16_t answers = U16(m + 6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!SkipName(m, size, at) || at + 4 > size) return DnsAnswer::kMalformed;
    at += 4;
  }
  bool found = false;
  for (uint16_t i = 0; i < answers; ++i) {
    if (!SkipName(m, size, at) || at + 10 > size) return DnsAnswer::kMalformed;
    const uint16_t type = U16(m + at);
    const uint16_t klass = U16(m + at + 2);
    // The fixed part is ten bytes: type, class, a skipped four-byte TTL, and the data length at
    // offset 8.
    const uint16_t length = U16(m + at + 8);
    at += 10;
    if (at + length > size) return DnsAnswer::kMalformed;
    // Each later A record overwrites address, so the last one wins; without one, address is left
    // as it was.
    if (type == 1 && klass == 1 && length == 4) {
      address = static_cast<uint32_t>(m[at]) << 24 | static_cast<uint32_t>(m[at + 1]) << 16 |
                static_cast<uint32_t>(m[at + 2]) << 8 | m[at + 3];
      found = true;
    }
    at += length;
  }
  return found ? DnsAnswer::kAddress : DnsAnswer::kNoAddress;
}

}  // namespace qm::net
