// Small text helpers of the native layer: splitting and addresses that no
// cache answers (bounded copies into a caller's buffer are in text.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm::runtime {

// Splits at every delimiter; a final delimiter gives no empty last part, an
// empty text no parts.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// The address + "?" + ten random lower-case letters.
std::string AppendRandomQuery(const std::string& address);

}  // namespace qm::runtime
