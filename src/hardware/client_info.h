// The process-wide hardware record and its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

struct VideoCard {
  uint32_t DeviceID = 0;
  uint32_t VendorID = 0;
  uint32_t dwDedicatedVideoMemory = 0;  // MB
  int32_t currentUsageMemory = 0;       // MB
  int32_t budgetMemory = 0;             // MB
  char Description[256] = {};
  char AdapterCompatibility[256] = {};
  char Name[256] = {};
  char DriverVersion[256] = {};
  char DriverDate[256] = {};
};

struct MemoryModule {
  int32_t Frequency = 0;  // MHz
  int32_t Type = -1;      // SMBIOS memory type code
  std::string Manufacturer;
  int32_t Capacity = 0;  // whole GB
};

struct CPUData {
  std::string vendor;
  std::string brand;
  bool isHybrid = false;
  int32_t numPhysicalCores = 0;
  int32_t performanceCores = 0;
  int32_t efficiencyCores = 0;
  int32_t numLogicalCores = 0;
  int32_t performanceLogicalCores = 0;
  int32_t efficiencyLogicalCores = 0;
  int32_t L1 = 0;
  int32_t L2 = 0;
  int32_t L3 = 0;
  int32_t CurrentFrequency = 0;
  int32_t baseFrequency = 0;
  int32_t bclk = 0;
};

struct ClientInfo {
  uint32_t osMajor = 0;
  int64_t memory = 0;
  uint32_t dmemory = 0;
  uint32_t vendor = 0;
  uint32_t device = 0;
  char graphicDesc[256] = {};
  char manufacture[256] = {};
  char graphicChip[256] = {};
  char processDesc[256] = {};
  bool IsFoundInList = true;
  bool hasRtx40Card = false;
  bool hasRtx50Card = false;
  std::vector<VideoCard> videoCards;
  int32_t chosenCard = -1;
  int32_t totalMemoryMB = 0;
  int32_t usedMemoryMB = 0;
  int32_t freeMemoryMB = 0;
  CPUData cpu;
  std::string biosManufacturer, biosReleaseDate;
  std::string boardManufacturer, boardProduct;
  std::string osCaption, osInstallDate, osManufacturer;
  int32_t OSLanguage = 0;
  std::string osBuildNumber, osVersion, osComputerName, osRegisteredUser;
  uint32_t TotalPhysicalMemory = 0;  // GB
  int32_t FreePhysicalMemory = 0;    // GB
  int32_t TotalVirtualMemory = 0;    // GB
  int32_t FreeVirtualMemory = 0;     // GB
  std::vector<MemoryModule> memoryModules;
  int32_t osMinor = 0;
  int32_t osBuild = 0;
  bool meshFromTable = false;
  int32_t isWow64 = 0;
  int32_t meshSupported = 0;
  int32_t meshChecked = 0;
  int32_t rarIrLevel = 3;
  bool isInWine = false;
  int32_t rtSupportCache = -1;
  bool chosenIsRtx30 = false;
  bool chosenIsRtx40 = false;
  bool newRtAnswer = true;

  // Clears the per-collection fields; see GetHardwareInformation.
  void Reset();
};

// The one record of the process.
ClientInfo& GetClientInfo();

// Copies text into a 256-byte field, cut at 255 bytes (never inside a GBK
// double-byte character).
void CopyField(char (&field)[256], const std::string& text);

// The value of a text made only of decimal digits, else 0.
int32_t ParseDigits(const std::string& text);

// Derives the summary fields from a successful collection. Never throws.
void FillOldInfo(ClientInfo& info);

// Whether a card description names a card of the GeForce RTX series whose
// first two digits are `series` ("30", "40", "50"): "RTX 4080", "RTX 4060 Ti",
// "RTX 5090 Laptop GPU" do, "Quadro RTX 4000" and "RTX 4000 Ada" do not.
bool IsRtxSeries(const char* description, const char* series);

// The machine's client key: "qm-" and the 32 hex digits of the MD5 of the
// disk identity (or "Invalid Serail Number") followed by the MAC text.
std::string BuildClientKey(const std::string& mac);

// Whether the disk behind a volume is solid-state: 1 yes, 0 no (rotating),
// -1 when it cannot be told. The volume is a drive (\\.\C: or C:), a
// path on it, or a Linux path or block device.
int32_t IsDriveSsd(const std::string& volume_path);

}  // namespace qm::hardware

// Other subsystems name these without the namespace.
using qm::hardware::BuildClientKey;
using qm::hardware::IsDriveSsd;
