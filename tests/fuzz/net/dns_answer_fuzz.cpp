// The DNS answer reading on untrusted bytes: it ends with one of its four
// answers, never reads outside the message (ASan on an exact-size copy),
// an address it gives appears as those four bytes in the message, and the
// message cut by one byte is read as safely.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/dns_answer.h"

using namespace qm::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<unsigned char> message(data, data + size);
  uint32_t address = 0;
  DnsAnswer whole = LastAddressRecord(message.empty() ? nullptr : message.data(), message.size(), address);
  if (whole != DnsAnswer::kAddress && whole != DnsAnswer::kNoAddress && whole != DnsAnswer::kError &&
      whole != DnsAnswer::kMalformed) {
    std::abort();
  }
  if (whole == DnsAnswer::kAddress) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(address >> 24),
                                    static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
                                    static_cast<unsigned char>(address)};
    bool present = false;
    for (size_t i = 0; i + 4 <= size && !present; ++i) present = std::memcmp(message.data() + i, bytes, 4) == 0;
    if (!present) std::abort();
  }
  // Every cut of the message is read safely too.
  if (size > 0) {
    std::vector<unsigned char> cut(message.begin(), message.end() - 1);
    uint32_t other = 0;
    LastAddressRecord(cut.empty() ? nullptr : cut.data(), cut.size(), other);
  }
  return 0;
}
