// The built-in graphics-card tables and the "cardinfo.inf" text format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qm::hardware {

struct CardEntry {
  uint32_t deviceId = 0;
  int32_t level = 0;
  char name[256] = {};
  uint8_t rayTracing = 0;
  uint8_t meshShader = 0;
  uint32_t tier = 0;
  uint8_t pathTracing = 0;
};

enum class CardVendor { Intel, Ati, Nvidia };

// A snapshot of one table; it stays valid while held, even when a load
// replaces the tables meanwhile.
struct CardTableView {
  std::shared_ptr<const std::vector<CardEntry>> rows;
  int32_t count() const { return rows ? static_cast<int32_t>(rows->size()) : 0; }
  const CardEntry& operator[](int32_t i) const { return (*rows)[static_cast<size_t>(i)]; }
};

// The table of a PCI vendor id (0x8086, 0x1002, 0x10DE); an empty view for
// any other vendor.
CardTableView CardTableFor(uint32_t vendor_id);
CardTableView CardTableOf(CardVendor vendor);

// Index of the last row with the device id, or -1.
int32_t FindCardRow(const CardTableView& table, uint32_t device_id);

const char* LevelName(int32_t level);
int32_t LevelFromName(const char* word);

// Writes every table in the "cardinfo.inf" format.
void DumpCardConfig(FILE* file);
// With a file: replaces the three tables from it. Without one: writes the
// current tables to "cardinfo.inf" in the current folder.
void LoadCardConfig(FILE* file);
// The same with the file at `path` opened, or without a file when it cannot
// be opened.
void LoadCardConfigFile(const std::string& path);
// Puts the built-in tables back (tests).
void ResetCardTables();

}  // namespace qm::hardware
