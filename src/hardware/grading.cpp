/*
 * Grades a graphics card from per-vendor card tables and the machine's memory, and answers which
 * graphics features the client gets. The feature checks share one ClientInfo: each first tries the
 * table row that CalcPerformance matches, then falls back to a live adapter probe taken under one
 * lock. Probe outcomes are stored in the info (rtSupportCache, meshSupported, meshChecked), so
 * later calls skip the probe. CheckMeshShader must have completed before SupportsMeshShader, which
 * only reads the stored result.
 */
#include "hardware/grading.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "hardware/card_tables.h"
#include "hardware/gpu_probe.h"
#include "runtime/folders.h"

namespace qm::hardware {
namespace {

// Probes on several workers take turns; their answers would be the same.
std::mutex& ProbeLock() {
  static std::mutex m;
  return m;
}

// The row of `vendor`'s table that CalcPerformance matched, when it did.
bool MatchedRow(const ClientInfo& info, CardEntry* row) {
  // Runs the grading again with the info's own vendor, device and memory only to learn the row
  // index; the returned level is discarded.
  int32_t matched = -1;
  CardTableView table = CardTableFor(info.vendor);
  CalcPerformance(info.vendor, info.device, info.dmemory, info.memory, &matched);
  // CalcPerformance reads the tables again; a load in between could shrink them.
  if (matched < 0 || matched >= table.count()) return false;
  *row = table[matched];
  return true;
}

}  // namespace

// The process-wide switch of the launch state.
void SetNewRtSwitch(bool on) { runtime::g_new_rt_switch.store(on); }
bool NewRtSwitch() { return runtime::GetIsNewRtSwitch(); }

// For 0x1002 and 0x8086 the row comes from a device lookup, and its level is then lowered by
// memory. For 0x10DE the table is scanned from its last row and the level returns at once with no
// memory adjustment; with hasRtx40Card or hasRtx50Card set, the last row wins whatever the device.
// An unmatched card grades from 0.
int32_t CalcPerformance(uint32_t vendor, uint32_t device, uint32_t vram_mb, int64_t ram_bytes, int32_t* matched_row) {
  int32_t matched = -1;
  int32_t level = 0;
  const ClientInfo& info = GetClientInfo();
  if (vendor == 0x1002 || vendor == 0x8086) {
    CardTableView table = CardTableFor(vendor);
    matched = FindCardRow(table, device);
    if (matched >= 0) level = table[matched].level;
  } else if (vendor == 0x10DE) {
    CardTableView table = CardTableFor(vendor);
    for (int32_t i = table.count() - 1; i >= 0; --i) {
      if (info.hasRtx40Card || info.hasRtx50Card || table[i].deviceId == device) {
        if (matched_row) *matched_row = i;
        return table[i].level;
      }
    }
  }
  // Example: level 4 with 7 GiB of RAM and 1536 MB of VRAM loses 1 for each, giving 2. 7 GiB is
  // under 8.5, so the cap below leaves 1.
  int32_t ram_adjust = ram_bytes < 6442450944LL ? -2 : (ram_bytes < 8589934592LL ? -1 : 0);
  int32_t vram_adjust = vram_mb < 1024u ? -2 : (vram_mb < 2048u ? -1 : 0);
  level = std::max(0, level + vram_adjust + ram_adjust);
  float gb = static_cast<float>(ram_bytes / 1048576) / 1024.0f;
  if (gb < 8.5f) level = std::min(level, 1);
  if (matched_row) *matched_row = matched;
  return level;
}

bool SupportsDx12(const ClientInfo& info) {
  // The version test holds for the Windows version the launcher answers as;
  // the device test is Vulkan's.
  if (!(info.osMajor >= 10u && static_cast<uint32_t>(info.osBuild) >= 17134u)) return false;
  return HasHardwareVulkan();
}

bool SupportsRayTracing(ClientInfo& info) {
  if (info.hasRtx50Card) return true;
  if (NewRtSwitch()) return info.newRtAnswer;
  if (!SupportsDx12(info)) return false;
  std::lock_guard<std::mutex> g(ProbeLock());
  // Table answers return before this point, so only probe outcomes are ever cached.
  if (info.rtSupportCache >= 0) return info.rtSupportCache != 0;
  if (info.chosenIsRtx40) return true;
  CardEntry row;
  if (MatchedRow(info, &row)) return row.rayTracing != 0;
  // Set to 0 before probing, so a probe that finds no adapter still leaves a cached no and is not
  // repeated.
  info.rtSupportCache = 0;
  GpuAdapter adapter;
  if (!FindProbeAdapter(info.vendor, info.device, &adapter)) return false;
  if (adapter.cpu || !adapter.rayTracing) return false;
  info.rtSupportCache = 1;
  return true;
}

bool SupportsPathTracing(ClientInfo& info) {
  if (!SupportsRayTracing(info)) return false;
  if (info.chosenIsRtx40) return true;
  CardEntry row;
  if (MatchedRow(info, &row)) return row.pathTracing != 0;
  // The card needs more than 7168 MB (7 GiB) of dedicated memory.
  return info.vendor == 0x10DE && info.chosenIsRtx30 && info.dmemory > 7168u;
}

void CheckMeshShader(ClientInfo& info) {
  std::lock_guard<std::mutex> g(ProbeLock());
  if (info.meshChecked == 1) return;
  // These early returns leave meshChecked unset, so a later call checks again.
  if (!SupportsDx12(info)) return;
  CardEntry row;
  // meshFromTable changes only when a row matched; otherwise it keeps its earlier value.
  if (MatchedRow(info, &row)) info.meshFromTable = row.meshShader != 0;
  if (info.hasRtx50Card) {
    info.meshSupported = 1;
  } else if (info.meshFromTable) {
    GpuAdapter adapter;
    if (!FindProbeAdapter(info.vendor, info.device, &adapter)) return;  // try again on a later call
    info.meshSupported = (!adapter.cpu && adapter.meshShader) ? 1 : 0;
  } else {
    info.meshSupported = 0;
  }
  info.meshChecked = 1;
}

bool SupportsMeshShader(const ClientInfo& info) { return info.meshSupported == 1; }

bool EnableDlss(const ClientInfo& info) { return info.vendor == 0x10DE && info.chosenIsRtx40; }

}  // namespace qm::hardware
