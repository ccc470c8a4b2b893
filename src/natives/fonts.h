// The installed fonts as the scripts list them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::natives {

// The installed fonts as the system's font list gives them, regular faces
// only, sorted and without repeats: "<display name> (TrueType|OpenType):<font
// file>|" for each (GBK), and how many. None when the list cannot be read.
struct FontList {
  std::string text;
  int32_t count = 0;
};
std::optional<FontList> InstalledFontList();

}  // namespace qm::natives
