// Fuzzes the SMBIOS table walk and the memory-device readers: the first
// two bytes are the version, the rest the structure table.
#include <cstddef>
#include <cstdint>

#include "hardware/memory_check.h"
#include "hardware/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qm::hardware::SmbiosTables t;
  t.majorVersion = data[0];
  t.minorVersion = data[1];
  t.data.assign(data + 2, data + size);
  t.length = static_cast<uint32_t>(t.data.size());
  uint8_t major = 0, minor = 0;
  qm::hardware::ParseSmbiosEntryPoint(data, size, &major, &minor);
  for (const qm::hardware::SmbiosStructure& s : qm::hardware::WalkSmbios(t)) {
    (void)s.String(s.Byte(4));
    (void)s.Dword(s.length > 4 ? s.length - 4 : 0);
  }
  int64_t at = qm::hardware::FindSmbiosStructure(t, 17);
  if (at >= 0) (void)qm::hardware::ParseMemoryDevice(t, at);
  std::vector<qm::hardware::SlotModule> modules;
  for (const qm::hardware::MemoryDevice& d : qm::hardware::MemoryDevicesFromTables(t))
    modules.push_back({d.sizeBytes, d.locator});
  (void)qm::hardware::EvaluateDualChannel(modules);
  return 0;
}
