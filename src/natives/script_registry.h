// The registry questions of the scripts, over the file-backed store: GBK key
// and value names in, GBK texts out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::natives {

// A value's bytes as the scripts get them: texts in GBK, other values raw.
struct RegistryBytes {
  std::string bytes;
  bool text = false;
};
// A value under the local machine's `subkey`, from the store, else from the
// system's own answers; none when there is neither.
std::optional<RegistryBytes> QueryMachineValue(const std::string& subkey, const std::string& name);

// Writes a number as a 4-byte binary value under the current user's `subkey`.
bool WriteUserNumber(const std::string& subkey, const std::string& name, uint32_t value);

// The names of a local machine key's subkeys, joined by '|' while the text
// stays under `limit` bytes; names of 32 bytes or more are left out.
// `complete` is false when a name of 256 bytes or more ended the list.
struct SubkeyList {
  std::string text;
  bool complete = true;
};
std::optional<SubkeyList> ListMachineSubkeys(const std::string& subkey, size_t limit);

}  // namespace qm::natives
