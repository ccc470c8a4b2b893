// How the pass-through exports read an option's variable argument.
#pragma once

#include <cstdint>

namespace qm::net {

// The C type of an option's value, by the library's number ranges:
// below 10000 long, 10000 object pointer, 20000 function pointer, 30000
// curl_off_t (64-bit), 40000 blob pointer.
enum class OptionKind { kInvalid, kLong, kPointer, kFunction, kOffset };
OptionKind KindOfOption(int32_t option);

// Options the launcher sets on every handle itself (TLS verification and
// trust, protocols, connect targets, signals); scripts cannot change them.
bool IsGuardedOption(int32_t option);

}  // namespace qm::net
