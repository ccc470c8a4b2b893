// Hive files are edited by hand and by other programs: parsing any bytes must
// be safe, and what we write back must parse to the same hive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "natives/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reg = qm::natives::registry;
  reg::Key root = reg::ParseHive(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string once = reg::WriteHive(root);
  std::string twice = reg::WriteHive(reg::ParseHive(once));
  if (once != twice) abort();
  return 0;
}
