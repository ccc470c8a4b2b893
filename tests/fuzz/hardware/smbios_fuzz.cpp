// Fuzzes the SMBIOS table walk and the memory-device readers: the first
// two bytes are the version, the rest the structure table.
#include <cstddef>
#include <cstdint>

#include "hardware/memory_check.h"
#include "hardware/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qm::hw::SmbiosTables t;
  t.majorVersion = data[0];
  t.minorVersion = data[1];
  t.data.assign(data + 2, data + size);
  t.length = static_cast<uint32_t>(t.data.size());
  uint8_t major = 0, minor = 0;
  qm::hw::ParseSmbiosEntryPoint(data, size, &major, &minor);
  for (const qm::hw::SmbiosStructure& s : qm::hw::WalkSmbios(t)) {
    (void)s.String(s.Byte(4));
    (void)s.Dword(s.length > 4 ? s.length - 4 : 0);
  }
  int64_t at = qm::hw::FindSmbiosStructure(t, 17);
  if (at >= 0) (void)qm::hw::ParseMemoryDevice(t, at);
  std::vector<qm::hw::SlotModule> modules;
  for (const qm::hw::MemoryDevice& d : qm::hw::MemoryDevicesFromTables(t)) modules.push_back({d.sizeBytes, d.locator});
  (void)qm::hw::EvaluateDualChannel(modules);
  return 0;
}
