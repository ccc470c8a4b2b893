/*
 * Formats the collected client information in four ways: a one-line summary, a size-limited
 * multi-line log, that summary with disk and network identity appended, and a client key hashed
 * from the disk serial and a MAC string. ClientInfoLogText builds the log through AppendF, which
 * stops adding text once the limit is reached. WriteClientInfoLog writes that log with CR LF line
 * ends. FormatClientInfoText and BuildClientKey each query the disk serial on their own.
 */
#include "hardware/summary.h"

#include <cstdarg>
#include <cstdio>

#include "hardware/disk.h"
#include "hardware/hw_base.h"
#include "platform/network_adapters.h"
#include "runtime/md5.h"

namespace qm::hardware {
namespace {

// Appends printf text to out, never letting out grow past `limit` bytes.
void AppendF(std::string& out, size_t limit, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void AppendF(std::string& out, size_t limit, const char* fmt, ...) {
  if (out.size() >= limit) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so n can exceed the buffer; len is clamped first to
  // the 2047 bytes actually written, then to the room left. Example: with limit 9999, out at 9990
  // bytes and a 20-byte piece, 9 bytes are appended.
  size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1);
  out.append(buf, std::min(len, limit - out.size()));
}

}  // namespace

std::string FormatClientSummary(const ClientInfo& info) {
  char buf[1024] = {};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  std::snprintf(buf, sizeof buf,
                "os=%u.%u.%u; memory=%lld; dmemory=%u; manufacture=%s; graphic-chip=%s; graphic-desc=%s; "
                "process-desc=%s; vendor=%u; device=%u;",
                info.osMajor, static_cast<unsigned>(info.osMinor), static_cast<unsigned>(info.osBuild),
                static_cast<long long>(info.memory), info.dmemory, info.manufacture, info.graphicChip, info.graphicDesc,
                info.processDesc, info.vendor, info.device);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return buf;
}

std::string ClientInfoLogText(const ClientInfo& info) {
  // Once 9999 bytes are reached everything after is dropped, including the end marker line, so a
  // long module or card list can end the text mid-line.
  constexpr size_t kLimit = 9999;
  std::string t;
  const CPUData& c = info.cpu;
  AppendF(t, kLimit, "---Log ClientInfo Begin---\n");
  AppendF(t, kLimit,
          "OSData: OS=%s, BuildName=%s, Version=%s, InstallData=%s, Manufacturer=%s, OSLanguage=%d, UserName=%s, "
          "RegisterUser=%s\n",
          info.osCaption.c_str(), info.osBuildNumber.c_str(), info.osVersion.c_str(), info.osInstallDate.c_str(),
          info.osManufacturer.c_str(), info.OSLanguage, info.osComputerName.c_str(), info.osRegisteredUser.c_str());
  AppendF(t, kLimit, "CPUData: Name=%s, CPU Vendor=%s, CPUBrand=%s, isHybrid=%d\n", info.processDesc, c.vendor.c_str(),
          c.brand.c_str(), c.isHybrid ? 1 : 0);
  AppendF(t, kLimit, "CPUnumPhysicalCores=%d, PerformanceCores=%d, EfficiencyCores=%d\n", c.numPhysicalCores,
          c.performanceCores, c.efficiencyCores);
  AppendF(t, kLimit, "CPUnumLogicalCores=%d, PerformanceCores=%d, EfficiencyCores=%d\n", c.numLogicalCores,
          c.performanceLogicalCores, c.efficiencyLogicalCores);
  AppendF(t, kLimit, "CPUcacheSize L1=%d, L2=%d, L3=%d\n", c.L1, c.L2, c.L3);
  AppendF(t, kLimit, "CPU CurrentFrequency=%dMHz, baseFrequency=%dMHz, bclk=%dMHz\n", c.CurrentFrequency,
          c.baseFrequency, c.bclk);
  AppendF(t, kLimit, "BIOSData: Manufacturer=%s, Release Date=%s\n", info.biosManufacturer.c_str(),
          info.biosReleaseDate.c_str());
  AppendF(t, kLimit, "BaseBoardData: Manufacturer=%s, Product=%s\n", info.boardManufacturer.c_str(),
          info.boardProduct.c_str());
  AppendF(t, kLimit,
          "MemoryData: TotalPhysicalMemory=%dGB, FreePhysicalMemory=%dGB, TotalVirtualMemory=%dGB, "
          "FreeVirtualMemory%dGB, MemoryCount=%d\n",
          static_cast<int>(info.TotalPhysicalMemory), info.FreePhysicalMemory, info.TotalVirtualMemory,
          info.FreeVirtualMemory, static_cast<int>(info.memoryModules.size()));
  for (size_t i = 0; i < info.memoryModules.size(); ++i) {
    const MemoryModule& m = info.memoryModules[i];
    AppendF(t, kLimit, "[Memory %d] Capacity=%dGB, Frequency=%dMHz, Manufacturer=%s, Type=%d\n", static_cast<int>(i),
            m.Capacity, m.Frequency, m.Manufacturer.c_str(), m.Type);
  }
  AppendF(t, kLimit, "VideoCardData: Count=%d, IsFoundInList=%d\n", static_cast<int>(info.videoCards.size()),
          info.IsFoundInList ? 1 : 0);
  for (size_t j = 0; j < info.videoCards.size(); ++j) {
    const VideoCard& v = info.videoCards[j];
    AppendF(t, kLimit,
            "[VideoCard %d] Name=%s, Manufacturer=%s, dwDedicatedVideoMemory=%d, currentUsageMemory=%d, "
            "budgetMemory=%d, VendorID=%x, DeviceID=%x, DriverVersion=%s, DriverDate=%s\n",
            static_cast<int>(j), v.Description, v.AdapterCompatibility, static_cast<int>(v.dwDedicatedVideoMemory),
            v.currentUsageMemory, v.budgetMemory, v.VendorID, v.DeviceID, v.DriverVersion, v.DriverDate);
  }
  AppendF(t, kLimit, "Current Use Gpu totalMemoryMB: %d, usedMemoryMB: %d, freeMemoryMB: %d\n", info.totalMemoryMB,
          info.usedMemoryMB, info.freeMemoryMB);
  AppendF(t, kLimit, "---Log ClientInfo End---");
  return t;
}

void WriteClientInfoLog(const ClientInfo& info) {
  std::string text = ClientInfoLogText(info);
  // Opened relative to the current working directory and overwritten on each call.
  FILE* f = std::fopen("client_info.log", "wb");
  if (!f) return;
  // The file keeps the CR LF line ends of its original format.
  std::string out;
  out.reserve(text.size() + 64);
  for (char ch : text) {
    if (ch == '\n') out.push_back('\r');
    out.push_back(ch);
  }
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

std::string FormatClientInfoText(const ClientInfo& info) {
  // Zeroed and forced to end in NUL, so at most 255 characters of serial are appended.
  char serial[256] = {};
  GetDiskSerial(serial, sizeof serial);
  serial[sizeof serial - 1] = 0;
  std::string out = FormatClientSummary(info);
  out += "; disksize=" + std::to_string(GetDiskSizeGb());
  out += "; disknum=";
  out += serial;
  out += "; macaddr=" + platform::GetMacString();
  return out;
}

std::string BuildClientKey(const std::string& mac) {
  char serial[1024] = {};
  // A zero return from GetDiskSerial is taken as no serial, and the fixed text is hashed instead.
  // Changing that text, the "qm-" prefix or the order of serial then MAC changes the key of every
  // machine.
  if (GetDiskSerial(serial, sizeof serial) == 0) std::snprintf(serial, sizeof serial, "%s", "Invalid Serail Number");
  serial[sizeof serial - 1] = 0;
  std::string identity = std::string(serial) + mac;
  // Example: serial "S1" and MAC string "AA" hash the 4 bytes "S1AA", and the key is "qm-"
  // followed by Md5Hex's text for them.
  return "qm-" + runtime::Md5Hex(identity.data(), identity.size());
}

}  // namespace qm::hardware
