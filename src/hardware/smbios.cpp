/*
 * Reads the firmware's SMBIOS table from sysfs under the hardware root, splits it into structures,
 * and turns type-17 structures into MemoryDevice records. When the table cannot be read, udev's
 * recorded properties serve instead. WalkSmbios is the one parser; FindSmbiosStructure,
 * ParseMemoryDevice and MemoryDevicesFromTables each walk the whole table again. Walked structures
 * point into the table's data, so they are valid only while that SmbiosTables lives unchanged.
 * Field reads are checked against the formatted length and give 0 or empty text out of range.
 */
#include "hardware/smbios.h"

#include <algorithm>
#include <cstring>

#include "hardware/hw_base.h"
#include "runtime/text.h"

namespace qm::hardware {

std::string SmbiosStructure::String(uint8_t n) const {
  // String numbers count from 1; 0 means no string.
  if (n == 0 || n > strings.size()) return {};
  return strings[n - 1];
}

uint16_t SmbiosStructure::Word(size_t off) const {
  if (!Has(off, 2)) return 0;
  // Little-endian, as SMBIOS stores multi-byte fields.
  return static_cast<uint16_t>(formatted[off] | (formatted[off + 1] << 8));
}

uint32_t SmbiosStructure::Dword(size_t off) const {
  if (!Has(off, 4)) return 0;
  return static_cast<uint32_t>(formatted[off]) | (static_cast<uint32_t>(formatted[off + 1]) << 8) |
         (static_cast<uint32_t>(formatted[off + 2]) << 16) | (static_cast<uint32_t>(formatted[off + 3]) << 24);
}

bool ParseSmbiosEntryPoint(const uint8_t* data, size_t size, uint8_t* major, uint8_t* minor) {
  // The "_SM3_" anchor keeps its version at bytes 7 and 8, the "_SM_" anchor at 6 and 7.
  if (size >= 9 && std::memcmp(data, "_SM3_", 5) == 0) {
    *major = data[7];
    *minor = data[8];
    return true;
  }
  if (size >= 8 && std::memcmp(data, "_SM_", 4) == 0) {
    *major = data[6];
    *minor = data[7];
    return true;
  }
  return false;
}

bool ReadSmbiosTables(SmbiosTables* out) {
  *out = SmbiosTables{};
  std::string entry, table;
  if (!ReadRootFile("/sys/firmware/dmi/tables/smbios_entry_point", entry, 4096)) return false;
  uint8_t major = 0, minor = 0;
  if (!ParseSmbiosEntryPoint(reinterpret_cast<const uint8_t*>(entry.data()), entry.size(), &major, &minor)) {
    return false;
  }
  if (!ReadRootFile("/sys/firmware/dmi/tables/DMI", table, 1 << 20) || table.empty()) return false;
  out->majorVersion = major;
  out->minorVersion = minor;
  out->data.assign(table.begin(), table.end());
  out->length = static_cast<uint32_t>(out->data.size());
  return true;
}

std::vector<SmbiosStructure> WalkSmbios(const SmbiosTables& tables) {
  std::vector<SmbiosStructure> all;
  const uint8_t* d = tables.data.data();
  size_t len = std::min<size_t>(tables.length, tables.data.size());
  size_t off = 0;
  // Each structure opens with a 4-byte header: type, formatted length and a little-endian handle.
  // A length under 4, or one reaching past the end, stops the walk.
  while (off + 4 <= len) {
    uint8_t flen = d[off + 1];
    if (flen < 4 || off + flen > len) break;
    // The string set ends with two zero bytes; an empty set is just those.
    size_t p = off + flen;
    SmbiosStructure s;
    s.type = d[off];
    s.length = flen;
    s.handle = static_cast<uint16_t>(d[off + 2] | (d[off + 3] << 8));
    s.offset = off;
    s.formatted = d + off;
    bool ended = false;
    if (p + 1 < len && d[p] == 0 && d[p + 1] == 0) {
      p += 2;
      ended = true;
    } else {
      // Each string ends in a zero, and a second zero right after it ends the set. If the data
      // runs out first, ended stays false and the walk stops without keeping this structure.
      while (p < len) {
        size_t start = p;
        while (p < len && d[p] != 0) ++p;
        if (p >= len) break;
        s.strings.emplace_back(reinterpret_cast<const char*>(d + start), p - start);
        ++p;  // past the string's zero
        if (p < len && d[p] == 0) {
          ++p;
          ended = true;
          break;
        }
      }
    }
    if (!ended) break;
    bool end_of_table = s.type == 127;
    all.push_back(std::move(s));
    if (end_of_table) break;
    off = p;
  }
  return all;
}

int64_t FindSmbiosStructure(const SmbiosTables& tables, uint8_t type) {
  for (const SmbiosStructure& s : WalkSmbios(tables)) {
    if (s.type == type) return static_cast<int64_t>(s.offset);
  }
  return -1;
}

namespace {

bool AtLeast(const SmbiosTables& t, int major, int minor) {
  return t.majorVersion > major || (t.majorVersion == major && t.minorVersion >= minor);
}

// Matched by offset, so the offset must come from a walk of the same tables.
const SmbiosStructure* At(const std::vector<SmbiosStructure>& all, int64_t offset) {
  for (const SmbiosStructure& s : all) {
    if (static_cast<int64_t>(s.offset) == offset) return &s;
  }
  return nullptr;
}

MemoryDevice DeviceOf(const SmbiosTables& t, const SmbiosStructure& s) {
  MemoryDevice m;
  m.locator = runtime::Trim(s.String(s.Byte(0x10)));
  m.bankLocator = runtime::Trim(s.String(s.Byte(0x11)));
  // A field is read only when the table's version has it; version 2.1 gives the type but leaves
  // speed and manufacturer empty.
  if (AtLeast(t, 2, 1)) m.type = s.Byte(0x12);
  if (AtLeast(t, 2, 3)) {
    m.speed = s.Word(0x15);
    // 0xFFFF moves the speed to the 32-bit field at 0x54, masked to 31 bits so it fits int32_t.
    if (m.speed == 0xFFFF) m.speed = static_cast<int32_t>(s.Dword(0x54) & 0x7FFFFFFF);
    m.manufacturer = runtime::Trim(s.String(s.Byte(0x17)));
  }
  uint16_t size = s.Word(0x0C);
  // 0x7FFF means the size is the dword at 0x1C in MiB, e.g. 32768 gives 32 GiB. Otherwise bit 15
  // picks KiB over MiB: 0x2000 is 8192 MiB, and 0x8200 is 512 KiB. 0 and 0xFFFF leave sizeBytes at
  // 0.
  if (size == 0x7FFF && s.Has(0x1C, 4)) {
    m.sizeBytes = static_cast<uint64_t>(s.Dword(0x1C) & 0x7FFFFFFF) << 20;
  } else if (size != 0 && size != 0xFFFF) {
    uint64_t n = size & 0x7FFF;
    m.sizeBytes = (size & 0x8000) ? (n << 10) : (n << 20);
  }
  return m;
}

}  // namespace

MemoryDeviceInfo ParseMemoryDevice(const SmbiosTables& tables, int64_t offset) {
  MemoryDeviceInfo info;
  std::vector<SmbiosStructure> all = WalkSmbios(tables);
  const SmbiosStructure* s = At(all, offset);
  if (!s || s->type != 17) return info;
  if (AtLeast(tables, 2, 1)) info.type = s->Byte(0x12);
  if (AtLeast(tables, 2, 3)) info.speed = s->Word(0x15);
  return info;
}

std::vector<MemoryDevice> MemoryDevicesFromTables(const SmbiosTables& tables) {
  std::vector<MemoryDevice> out;
  for (const SmbiosStructure& s : WalkSmbios(tables)) {
    if (s.type == 17) out.push_back(DeviceOf(tables, s));
  }
  return out;
}

int32_t MemoryTypeCode(const std::string& name) {
  static const struct {
    const char* name;
    int32_t code;
  } kTypes[] = {
      {"Other", 0x01},  {"Unknown", 0x02},      {"DRAM", 0x03},   {"EDRAM", 0x04},  {"VRAM", 0x05},   {"SRAM", 0x06},
      {"RAM", 0x07},    {"ROM", 0x08},          {"Flash", 0x09},  {"EEPROM", 0x0A}, {"FEPROM", 0x0B}, {"EPROM", 0x0C},
      {"CDRAM", 0x0D},  {"3DRAM", 0x0E},        {"SDRAM", 0x0F},  {"SGRAM", 0x10},  {"RDRAM", 0x11},  {"DDR", 0x12},
      {"DDR2", 0x13},   {"DDR2 FB-DIMM", 0x14}, {"DDR3", 0x18},   {"FBD2", 0x19},   {"DDR4", 0x1A},   {"LPDDR", 0x1B},
      {"LPDDR2", 0x1C}, {"LPDDR3", 0x1D},       {"LPDDR4", 0x1E}, {"HBM", 0x20},    {"HBM2", 0x21},   {"DDR5", 0x22},
      {"LPDDR5", 0x23}, {"HBM3", 0x24},
  };
  // Exact, case-sensitive match, so "ddr4" gives 0.
  for (const auto& t : kTypes) {
    if (name == t.name) return t.code;
  }
  return 0;
}

std::vector<MemoryDevice> MemoryDevicesFromUdev() {
  std::vector<MemoryDevice> out;
  std::string text;
  if (!ReadRootFile("/run/udev/data/+dmi:id", text)) return out;
  const std::string prefix = "E:MEMORY_DEVICE_";
  for (const std::string& line : SplitLines(text)) {
    // Lines look like "E:MEMORY_DEVICE_2_SIZE=8589934592": the digits up to the next underscore
    // are the device index, and the rest up to '=' is the key.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t p = prefix.size();
    size_t us = line.find('_', p);
    size_t eq = line.find('=', p);
    if (us == std::string::npos || eq == std::string::npos || us > eq || us == p) continue;
    bool digits = true;
    for (size_t i = p; i < us; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
    // At most three digits, so stoul can neither overflow nor throw here.
    if (!digits || us - p > 3) continue;
    size_t index = std::stoul(line.substr(p, us - p));
    if (index >= 256) continue;
    // The list grows to the highest index seen, so the example line makes it hold 3 devices.
    // Indexes never mentioned stay default entries of size 0, which callers treat as empty slots.
    if (out.size() <= index) out.resize(index + 1);
    MemoryDevice& m = out[index];
    std::string key = line.substr(us + 1, eq - us - 1);
    std::string value = line.substr(eq + 1);
    auto number = [&value]() -> uint64_t {
      uint64_t v = 0;
      for (char c : value) {
        // Any non-digit, an empty value or a value past uint64_t gives 0, never a partial number.
        if (c < '0' || c > '9') return 0;
        if (v > (UINT64_MAX - 9) / 10) return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    };
    if (key == "SIZE") {
      m.sizeBytes = number();
    } else if (key == "SPEED_MTS") {
      m.speed = static_cast<int32_t>(std::min<uint64_t>(number(), 0x7FFFFFFF));
    } else if (key == "TYPE") {
      m.type = MemoryTypeCode(value);
    } else if (key == "LOCATOR") {
      m.locator = value;
    } else if (key == "BANK_LOCATOR") {
      m.bankLocator = value;
    } else if (key == "MANUFACTURER") {
      m.manufacturer = value;
    }
  }
  return out;
}

std::vector<MemoryDevice> ReadMemoryDevices(bool* readable) {
  SmbiosTables tables;
  if (readable) *readable = true;
  if (ReadSmbiosTables(&tables)) return MemoryDevicesFromTables(tables);
  // After a table failure, readable tells only whether the udev file exists, even when it lists no
  // devices.
  if (readable) *readable = RootPathExists("/run/udev/data/+dmi:id");
  return MemoryDevicesFromUdev();
}

}  // namespace qm::hardware
