// Reading a DNS answer message: the address the launcher's lookups take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::net {

// kAddress when `message` is a reply without error whose answer section
// holds an A record (class IN, four bytes); `address` is then the last such
// record, in host byte order. kNoAddress: a good reply without one; kError: a
// reply with an error code; kMalformed: anything else. Never reads beyond
// `size`.
enum class DnsAnswer { kAddress, kNoAddress, kError, kMalformed };
DnsAnswer LastAddressRecord(const unsigned char* message, size_t size, uint32_t& address);

}  // namespace qm::net
