/*
 * Implements the hardware exports, each running its body inside ExportBarrier. Most read the
 * collected ClientInfo through SharedLock, which first waits for the start-up collection and then
 * holds ClientInfoLock shared; text answers are copied out before the hold ends. The rest read the
 * system afresh (memory status, CPUID, display modes) or call helpers that do not touch the
 * record.
 */
#include "hardware/exports_hardware.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "hardware/card_tables.h"
#include "hardware/client_info.h"
#include "hardware/collector.h"
#include "hardware/display.h"
#include "hardware/grading.h"
#include "hardware/hw_base.h"
#include "hardware/hybrid_graphics.h"
#include "hardware/memory_check.h"
#include "hardware/shader_cache.h"
#include "hardware/summary.h"
#include "platform/network_adapters.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Read by name by hybrid-graphics drivers at process start: run on the
// discrete GPU.
extern "C" {
uint32_t NvOptimusEnablement = 1;
uint32_t AmdPowerXpressRequestHighPerformance = 1;
}

using namespace qm::hardware;

namespace qm::hardware {

namespace {

// Shared hold of the record, once the start-up collection has filled it.
struct SharedLock : std::shared_lock<ClientInfoMutex> {
  // The comma runs WaitStartupCollection before the lock is requested, so the wait never holds the
  // record, which the start-up collection needs exclusively to publish.
  explicit SharedLock(ClientInfoMutex& m) : std::shared_lock<ClientInfoMutex>((WaitStartupCollection(), m)) {}
};

// The chosen card's text field, copied into a per-thread buffer so that a
// later collection never changes text a caller is still reading.
const char* ChosenCardText(char (VideoCard::*field)[256]) {
  // One buffer per thread: the returned pointer stays valid until the same thread calls again, and
  // a chosenCard outside videoCards, such as -1, answers empty text.
  thread_local char buf[256];
  buf[0] = 0;
  try {
    SharedLock lock(ClientInfoLock());
    const ClientInfo& info = GetClientInfo();
    if (info.chosenCard >= 0 && static_cast<size_t>(info.chosenCard) < info.videoCards.size()) {
      // Copies the whole 256-byte field and forces the last byte to zero, so an unterminated field
      // still ends inside the buffer.
      std::memcpy(buf, info.videoCards[static_cast<size_t>(info.chosenCard)].*field, sizeof buf);
      buf[sizeof buf - 1] = 0;
    }
  } catch (...) {
    buf[0] = 0;
  }
  return buf;
}

int64_t MemInfoBytes(const std::string& text, const char* key) {
  std::string k = std::string(key) + ":";
  for (const std::string& line : SplitLines(text)) {
    // The key with its colon must open the line; strtoll skips the spaces, so "MemTotal:   16384
    // kB" gives 16777216 bytes. A missing key gives 0.
    if (line.compare(0, k.size(), k) == 0) return std::strtoll(line.c_str() + k.size(), nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

MemoryStatus CurrentMemoryStatus() {
  std::string meminfo, status;
  ReadRootFile("/proc/meminfo", meminfo);
  int64_t total = MemInfoBytes(meminfo, "MemTotal");
  int64_t avail = MemInfoBytes(meminfo, "MemAvailable");
  int64_t swap_total = MemInfoBytes(meminfo, "SwapTotal");
  int64_t swap_free = MemInfoBytes(meminfo, "SwapFree");
  MemoryStatus m;
  // Load is the share not available: MemTotal 16000000 kB with MemAvailable 4000000 kB gives
  // 12000000 * 100 / 16000000 = 75; a missing MemTotal answers 0.
  m.load_percent = total > 0 ? static_cast<int32_t>((total - avail) * 100 / total) : 0;
  m.total_phys = static_cast<uint64_t>(total);
  m.avail_phys = static_cast<uint64_t>(avail);
  // The page-file figures add swap to the physical ones.
  m.total_page_file = static_cast<uint64_t>(total + swap_total);
  m.avail_page_file = static_cast<uint64_t>(avail + swap_free);
  // The user part of the 64-bit address space, less what this process maps.
  const uint64_t space = 1ULL << 47;
  ReadRootFile("/proc/self/status", status);
  uint64_t used = static_cast<uint64_t>(MemInfoBytes(status, "VmSize"));
  // 2^47 bytes is 128 TiB; when VmSize is missing, all of it is reported available.
  m.total_virtual = space;
  m.avail_virtual = used < space ? space - used : 0;
  return m;
}

SimdSupport CpuSimdSupport() {
  SimdSupport s;
  uint32_t r[4];
  if (!Cpuid(1, 0, r)) return s;
  uint32_t ecx = r[2], edx = r[3];
  s.sse = (edx >> 25) & 1;
  s.sse2 = (edx >> 26) & 1;
  s.sse3 = ecx & 1;
  s.ssse3 = (ecx >> 9) & 1;
  s.sse4_1 = (ecx >> 19) & 1;
  s.sse4_2 = (ecx >> 20) & 1;
  s.avx = (ecx >> 28) & 1;
  // When ECX bit 27 (OSXSAVE) is set, AVX also needs XCR0 bits 1 and 2, the SSE and AVX register
  // states, both enabled (mask 6).
  if (((ecx >> 27) & 1) && s.avx) s.avx = (ReadXcr0() & 6) == 6;
  // Leaf 0x80000000 reports the highest extended leaf; the SSE4a and SSE5 bits of leaf 0x80000001
  // ECX are read only when that leaf exists, else both stay false.
  Cpuid(0x80000000u, 0, r);
  if (r[0] >= 0x80000001u) {
    Cpuid(0x80000001u, 0, r);
    s.sse4a = (r[2] >> 6) & 1;
    s.sse5 = (r[2] >> 11) & 1;
  }
  return s;
}

void LoadCardConfigFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  // LoadCardConfig is called even when the file cannot be opened, then with a null stream; the
  // stream is closed only when it was opened.
  LoadCardConfig(f);
  if (f) std::fclose(f);
}

}  // namespace qm::hardware

int32_t qm_get_client_info(char* clientinfo, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // A null buffer or non-positive length answers 0 without waiting for the record.
    if (!clientinfo || len <= 0) return 0;
    std::string text;
    {
      qm::hardware::SharedLock lock(ClientInfoLock());
      // The text is formatted under the shared hold and copied into the caller's buffer after the
      // hold is released.
      text = FormatClientInfoText(GetClientInfo());
    }
    qm::runtime::CopyBounded(clientinfo, static_cast<size_t>(len), text);
    return 1;
  });
}

void qm_get_client_key(char* key, int32_t len) {
  qm::runtime::ExportBarrier([&] {
    if (!key || len <= 0) return;
    // The key is built from the MAC text and does not read the record, so this export takes no
    // lock.
    qm::runtime::CopyBounded(key, static_cast<size_t>(len), BuildClientKey(qm::platform::GetMacString()));
  });
}

void qm_get_mac_str(char* mac, int32_t len) {
  qm::runtime::ExportBarrier([&] {
    if (!mac) return;
    // Copies only when the text fits with its terminator: a 17-character text needs len 18 or
    // more; otherwise the buffer is left as it was.
    std::string m = qm::platform::GetMacString();
    if (len > 0 && m.size() < static_cast<size_t>(len))
      qm::runtime::CopyBounded(mac, static_cast<size_t>(len), m);  // whole or nothing
  });
}

void qm_do_get_client_info(void) {
  // No SharedLock here: the collection takes the record's lock exclusively itself, and a shared
  // hold on this thread would block it.
  qm::runtime::ExportBarrier([&] { GetHardwareInformation(); });
}

int32_t qm_get_display_memory(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return static_cast<int32_t>(GetClientInfo().dmemory);
  });
}

int32_t qm_get_physical_memory(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::hardware::SharedLock lock(ClientInfoLock());
    // Divides by 1048576: a memory field of 17179869184 answers 16384.
    return static_cast<int32_t>(GetClientInfo().memory / 1048576);
  });
}

void qm_get_os_version(int32_t* major, int32_t* minor, int32_t* build) {
  qm::runtime::ExportBarrier([&] {
    // Nothing is written unless all three pointers are given.
    if (!major || !minor || !build) return;
    qm::hardware::SharedLock lock(ClientInfoLock());
    const ClientInfo& info = GetClientInfo();
    *major = static_cast<int32_t>(info.osMajor);
    *minor = info.osMinor;
    *build = info.osBuild;
  });
}

// These fields never change, but a collection writes the whole record when it
// puts its result in place.
bool qm_is_os_wow64(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    // Only an isWow64 of exactly 1 answers true.
    return GetClientInfo().isWow64 == 1;
  });
}

bool qm_IsInWine(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return GetClientInfo().isInWine;
  });
}

int32_t qm_getRarIrPerf(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return GetClientInfo().rarIrLevel;
  });
}

int32_t qm_getGpuVenderType(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::hardware::SharedLock lock(ClientInfoLock());
    // PCI vendor 0x1002 answers 1, 0x8086 answers 2, every other vendor 0.
    uint32_t v = GetClientInfo().vendor;
    if (v == 0x1002) return 1;
    if (v == 0x8086) return 2;
    return 0;
  });
}

const char* qm_get_gpu_description(void) {
  // The four text exports share ChosenCardText's single buffer, so a thread's later call to any of
  // them overwrites the text an earlier one returned.
  return qm::runtime::ExportBarrier<const char*>(
      "", [&]() -> const char* { return qm::hardware::ChosenCardText(&VideoCard::Description); });
}
const char* qm_get_gpu_driver_version(void) {
  return qm::runtime::ExportBarrier<const char*>(
      "", [&]() -> const char* { return qm::hardware::ChosenCardText(&VideoCard::DriverVersion); });
}
const char* qm_get_date_str(void) {
  return qm::runtime::ExportBarrier<const char*>(
      "", [&]() -> const char* { return qm::hardware::ChosenCardText(&VideoCard::DriverDate); });
}
const char* qm_get_gpu_menufacturer(void) {
  return qm::runtime::ExportBarrier<const char*>(
      "", [&]() -> const char* { return qm::hardware::ChosenCardText(&VideoCard::AdapterCompatibility); });
}

void qm_get_memory_status(int32_t* dwMemory, uint64_t* totalPhys, uint64_t* availPhys, uint64_t* totalPageFile,
                          uint64_t* availPageFile, uint64_t* totalVirtual, uint64_t* availVirtual,
                          uint64_t* availExtendedVirtual) {
  qm::runtime::ExportBarrier([&] {
    // Any null pointer is logged and nothing is written.
    if (!dwMemory || !totalPhys || !availPhys || !totalPageFile || !availPageFile || !totalVirtual || !availVirtual ||
        !availExtendedVirtual) {
      qm::runtime::LogInvalidParameter("qm_get_memory_status");
      return;
    }
    // Reads /proc afresh on each call rather than the collected record, so no lock is taken.
    const qm::hardware::MemoryStatus m = qm::hardware::CurrentMemoryStatus();
    *dwMemory = m.load_percent;
    *totalPhys = m.total_phys;
    *availPhys = m.avail_phys;
    *totalPageFile = m.total_page_file;
    *availPageFile = m.avail_page_file;
    *totalVirtual = m.total_virtual;
    *availVirtual = m.avail_virtual;
    *availExtendedVirtual = 0;
  });
}

void qm_sse_avx_support(bool* sse, bool* sse2, bool* sse3, bool* ssse3, bool* sse4_1, bool* sse4_2, bool* sse4a,
                        bool* sse5, bool* avx) {
  qm::runtime::ExportBarrier([&] {
    if (!sse || !sse2 || !sse3 || !ssse3 || !sse4_1 || !sse4_2 || !sse4a || !sse5 || !avx) return;
    // CPUID runs on each call; on processors without it every flag is false.
    const qm::hardware::SimdSupport s = qm::hardware::CpuSimdSupport();
    *sse = s.sse;
    *sse2 = s.sse2;
    *sse3 = s.sse3;
    *ssse3 = s.ssse3;
    *sse4_1 = s.sse4_1;
    *sse4_2 = s.sse4_2;
    *sse4a = s.sse4a;
    *sse5 = s.sse5;
    *avx = s.avx;
  });
}

int32_t qm_enum_display(int32_t size, int32_t* width, int32_t* height, int32_t* frequency, int32_t* bits) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // -1 for a null array; otherwise the count written, at most size, with each array filled to
    // that count.
    if (!width || !height || !frequency || !bits) return -1;
    int32_t n = 0;
    for (const DisplayMode& m : PrimaryDisplayModes()) {
      // Checked before each write, so a size of 0 or less writes nothing and logs once when a mode
      // exists; the modes past size are dropped after the log.
      if (n >= size) {
        qm::runtime::LogLine("too small in qm_enum_display_size()");
        break;
      }
      width[n] = static_cast<int32_t>(m.width);
      height[n] = static_cast<int32_t>(m.height);
      frequency[n] = static_cast<int32_t>(m.frequency);
      bits[n] = static_cast<int32_t>(m.bits);
      ++n;
    }
    return n;
  });
}

int32_t qm_ku_enum_display(int32_t size, int32_t* width, int32_t* height) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (!width || !height) return -1;
    int32_t n = 0;
    // The caller's arrays hold `size` pairs: the smallest sizes are kept.
    for (const auto& [w, h] : AdjustedResolutions(PrimaryDisplayModes())) {
      if (n >= size) break;
      width[n] = w;
      height[n] = h;
      ++n;
    }
    return n;
  });
}

void qm_read_card_config(const char* filename) {
  qm::runtime::ExportBarrier([&] {
    if (!filename) {
      qm::runtime::LogInvalidParameter("qm_read_card_config");
      return;
    }
    qm::hardware::LoadCardConfigFile(filename);
  });
}

int32_t qm_calc_performance(uint32_t VendorID, uint32_t DeviceID, uint32_t DisplayMemoryLocalizedSize,
                            int64_t PhysicalMemory) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::hardware::SharedLock lock(ClientInfoLock());
    // The grade comes from the arguments with a null fifth argument, under the shared hold, so it
    // runs only after the start-up collection and never while a collection is publishing.
    return CalcPerformance(VendorID, DeviceID, DisplayMemoryLocalizedSize, PhysicalMemory, nullptr);
  });
}

bool qm_is_support_dx12(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return SupportsDx12(GetClientInfo());
  });
}

bool qm_is_support_rt(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return SupportsRayTracing(GetClientInfo());
  });
}

bool qm_is_support_pt(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return SupportsPathTracing(GetClientInfo());
  });
}

void qm_check_meshshader(void) {
  qm::runtime::ExportBarrier([&] {
    qm::hardware::SharedLock lock(ClientInfoLock());
    CheckMeshShader(GetClientInfo());
  });
}

bool qm_IsSupportMeshShader(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return SupportsMeshShader(GetClientInfo());
  });
}

bool qm_enable_dlss2(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    qm::hardware::SharedLock lock(ClientInfoLock());
    return EnableDlss(GetClientInfo());
  });
}

bool qm_can_dual_channel(void) {
  // Neither this, qm_get_memory_info nor qm_clear_dx_cache takes the record's lock or waits for
  // the start-up collection.
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return CheckDualChannel(); });
}

void qm_get_memory_info(int32_t* speed, int32_t* type) {
  qm::runtime::ExportBarrier([&] {
    if (!speed || !type) return;
    GetMemoryInfo(speed, type);
  });
}

void qm_clear_dx_cache(void) {
  qm::runtime::ExportBarrier([&] { ClearDxCacheFolder(); });
}
