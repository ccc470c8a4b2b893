// The SMBIOS structure table: reading it, walking its structures and the
// memory devices (type 17) in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

struct SmbiosTables {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  std::vector<uint8_t> data;  // the raw structure table
  uint32_t length = 0;
};

// One structure of the table: its formatted part and its strings.
struct SmbiosStructure {
  uint8_t type = 0;
  uint8_t length = 0;  // of the formatted part
  uint16_t handle = 0;
  size_t offset = 0;  // of the structure in the table
  const uint8_t* formatted = nullptr;
  std::vector<std::string> strings;  // string 1 is strings[0]

  // String number n (1-based) of the string set, empty when absent.
  std::string String(uint8_t n) const;
  // Whether the formatted part holds `size` bytes at `off`.
  bool Has(size_t off, size_t size) const { return off + size <= length; }
  uint8_t Byte(size_t off) const { return Has(off, 1) ? formatted[off] : 0; }
  uint16_t Word(size_t off) const;
  uint32_t Dword(size_t off) const;
};

// Reads the entry point and the table from /sys/firmware/dmi/tables under
// the hardware root. False (and empty tables) when either is unreadable or
// the entry point is not one of the known anchors.
bool ReadSmbiosTables(SmbiosTables* out);

// The version in an entry point ("_SM_" or "_SM3_").
bool ParseSmbiosEntryPoint(const uint8_t* data, size_t size, uint8_t* major, uint8_t* minor);

// Every well-formed structure from the start of the table, up to the
// end-of-table structure (type 127), a malformed one or the table's end.
std::vector<SmbiosStructure> WalkSmbios(const SmbiosTables& tables);

// The offset of the first structure of `type`, or -1.
int64_t FindSmbiosStructure(const SmbiosTables& tables, uint8_t type);

// Memory type and speed of the memory device at `offset`; fields the version
// or the structure's length do not carry stay 0.
struct MemoryDeviceInfo {
  int32_t speed = 0;
  int32_t type = 0;
};
MemoryDeviceInfo ParseMemoryDevice(const SmbiosTables& tables, int64_t offset);

// A memory device as the inventory sees it.
struct MemoryDevice {
  uint64_t sizeBytes = 0;  // 0: empty slot
  int32_t speed = 0;       // MT/s (MHz in the tables' wording)
  int32_t type = 0;        // SMBIOS memory-type code
  std::string locator;     // device locator, e.g. "ChannelA-DIMM0"
  std::string bankLocator;
  std::string manufacturer;
};

// Every memory device (type 17) of the tables, empty slots included.
std::vector<MemoryDevice> MemoryDevicesFromTables(const SmbiosTables& tables);

// Every memory device udev recorded for the machine ("/run/udev/data/+dmi:id"
// under the root), for when the table itself cannot be read.
std::vector<MemoryDevice> MemoryDevicesFromUdev();

// The SMBIOS memory-type code of a udev type name ("DDR4" -> 0x1A), 0 when
// unknown.
int32_t MemoryTypeCode(const std::string& name);

// The machine's memory devices: from the table, else from udev. `readable`
// tells whether either source could be read at all.
std::vector<MemoryDevice> ReadMemoryDevices(bool* readable = nullptr);

}  // namespace qm::hardware
