/*
 * Gathers the hardware record on Linux from files under the hardware root (os-release, /proc and
 * sysfs), from cpuid when that root is the running system, and from the memory-device and adapter
 * readers, converting texts to GBK and dates to the WMI datetime layout. GetHardwareInformation
 * copies the shared record under the exclusive ClientInfoLock, resets the copy, runs ReadCpuData
 * and then CollectSystemData's readers on it, and publishes it back under that lock while keeping
 * probe answers stored meanwhile. StartHardwareInformation runs one collection on a detached
 * thread; readers can wait for it, and a graphics probe on that thread can be held, up to a bound,
 * by a page's load.
 */
#include "hardware/collector.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "hardware/adapters.h"
#include "hardware/hw_base.h"
#include "hardware/smbios.h"
#include "hardware/summary.h"
#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace qm::hardware {
namespace {

constexpr int64_t kGiB = 1073741824LL;

// "KEY=value" lines of an os-release file, the value's quotes removed.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  // Only a line that starts with exactly "KEY=" matches, and the first such line wins; quotes are
  // removed only when the same quote both opens and closes the value, so PRETTY_NAME="Example
  // Linux 1" gives Example Linux 1.
  for (const std::string& line : SplitLines(text)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = runtime::Trim(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return {};
}

// "key : value" of the first processor block of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& text, const std::string& key) {
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) break;  // end of the first block
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key must equal the trimmed text before the colon, so "model" does not match a "model
    // name" line.
    if (runtime::Trim(line.substr(0, colon)) == key) return runtime::Trim(line.substr(colon + 1));
  }
  return {};
}

// Reads only the leading digits after trimming: "2400.000" gives 2400, while "-5", "" or text with
// no leading digit gives the fallback. The overflow test runs before each multiply, so v * 10 + 9
// always fits, and a longer number gives the fallback.
int64_t ParseInt64(const std::string& text, int64_t fallback = 0) {
  std::string t = runtime::Trim(text);
  if (t.empty()) return fallback;
  int64_t v = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10) return fallback;
    v = v * 10 + (t[i] - '0');
  }
  return i == 0 ? fallback : v;
}

// Value of a "Key:   N kB" line of /proc/meminfo, in KB; -1 when missing.
int64_t MemInfoKb(const std::string& text, const char* key) {
  std::string k = std::string(key) + ":";
  for (const std::string& line : SplitLines(text)) {
    // "MemTotal:       16384256 kB" gives 16384256; a line with no number gives -1, the same as a
    // missing key.
    if (line.compare(0, k.size(), k) == 0) return ParseInt64(line.substr(k.size()), -1);
  }
  return -1;
}

// Truncates: 16384256 kB gives 15, not 16; a missing value (negative) gives 0.
int32_t KbToGb(int64_t kb) { return kb < 0 ? 0 : static_cast<int32_t>(kb / 1048576); }

std::string FileTimeToDateTime(time_t t) {
  struct tm tm_utc;
  if (!gmtime_r(&t, &tm_utc)) return {};
  char buf[64];
  // The WMI datetime layout, with the time always in UTC and the offset written as +000.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000000+000", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
  return buf;
}

// Language id of the user's locale (LANG), as Windows numbers them; 0 when
// the locale is not one of these.
int32_t LanguageId() {
  const char* lang = std::getenv("LC_ALL");
  // LC_ALL wins when set and non-empty; otherwise LANG is used, and when neither is set the result
  // is 0.
  if (!lang || !*lang) lang = std::getenv("LANG");
  if (!lang) return 0;
  static const struct {
    const char* prefix;
    int32_t id;
  } kIds[] = {{"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"en_US", 1033},
              {"en_GB", 2057}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"de_DE", 1031}, {"fr_FR", 1036},
              {"ru_RU", 1049}, {"es_ES", 3082}, {"C", 1033},     {"POSIX", 1033}};
  std::string l = lang;
  for (const auto& e : kIds) {
    size_t n = std::strlen(e.prefix);
    // A prefix counts only when it ends the text or is followed by '.' or '@': "zh_CN.UTF-8" gives
    // 2052 and "C.UTF-8" gives 1033, but "en_USX" matches nothing.
    if (l.compare(0, n, e.prefix) == 0 && (l.size() == n || l[n] == '.' || l[n] == '@')) return e.id;
  }
  return 0;
}

std::vector<int> OnlineCpus() {
  std::vector<int> cpus;
  std::string online = ReadRootLine("/sys/devices/system/cpu/online");
  for (const std::string& name : ListRootDir("/sys/devices/system/cpu")) {
    // Keeps only names of the form "cpu" plus 1-5 digits, so entries such as "cpufreq" and
    // "cpuidle" are skipped.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    bool digits = true;
    for (size_t i = 3; i < name.size(); ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    if (!digits || name.size() > 8) continue;
    int n = std::atoi(name.c_str() + 3);
    // When the online list cannot be read, every cpuN directory counts as online.
    if (!online.empty() && !CpuListContains(online, n)) continue;
    cpus.push_back(n);
  }
  // Sorted by number, whatever order the directory listing gives, so "cpu10" comes after "cpu2".
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

}  // namespace

ClientInfoMutex::ClientInfoMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The writer-preferring kind keeps a waiting exclusive lock from being starved by a stream of
  // shared readers; with this kind, a thread that holds the shared lock must not take it again
  // while a writer waits, or it deadlocks.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ClientInfoMutex::~ClientInfoMutex() { pthread_rwlock_destroy(&lock_); }

// These six members give ClientInfoMutex the shared-mutex interface, so std::unique_lock and
// std::shared_lock can hold it.
void ClientInfoMutex::lock() { pthread_rwlock_wrlock(&lock_); }
bool ClientInfoMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void ClientInfoMutex::unlock() { pthread_rwlock_unlock(&lock_); }
void ClientInfoMutex::lock_shared() { pthread_rwlock_rdlock(&lock_); }
bool ClientInfoMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void ClientInfoMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

ClientInfoMutex& ClientInfoLock() {
  static ClientInfoMutex m;
  return m;
}

bool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
  return true;
#else
  // Off x86 there is no cpuid: the registers read as zero and the result is false.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  return false;
#endif
}

uint64_t ReadXcr0() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t r[4];
  Cpuid(1, 0, r);
  // Bit 27 of ECX from leaf 1 is OSXSAVE; xgetbv faults when it is clear, so the result is 0
  // instead.
  if (!(r[2] & (1u << 27))) return 0;  // the system does not use XSAVE
  uint32_t lo, hi;
  // ECX = 0 selects XCR0, the register of state components the system has enabled.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
#else
  return 0;
#endif
}

namespace {

// Calls fn(lo, hi) for each "a" or "a-b" item of a kernel CPU list such as
// "0-3,8,10-11", in order; an unreadable bound is -1. Stops once fn returns false.
template <typename Fn>
void ForEachCpuRange(const std::string& list, Fn fn) {
  std::string t = runtime::Trim(list);
  size_t p = 0;
  while (p < t.size()) {
    size_t comma = t.find(',', p);
    if (comma == std::string::npos) comma = t.size();
    std::string part = t.substr(p, comma - p);
    size_t dash = part.find('-');
    int64_t lo = ParseInt64(part.substr(0, dash), -1);
    // "0-3,8" gives (0, 3) and then (8, 8); a part with no dash has equal bounds.
    int64_t hi = dash == std::string::npos ? lo : ParseInt64(part.substr(dash + 1), -1);
    if (!fn(lo, hi)) return;
    p = comma + 1;
  }
}

}  // namespace

bool CpuListContains(const std::string& list, int cpu) {
  bool found = false;
  ForEachCpuRange(list, [&](int64_t lo, int64_t hi) {
    // found holds only the last range tested, and the walk stops as soon as it is true: cpu 9 in
    // "0-3,8-11" fails the first range, matches the second and stops.
    found = lo >= 0 && hi >= lo && cpu >= lo && cpu <= hi;
    return !found;
  });
  return found;
}

std::string DmiDateToDateTime(const std::string& date) {
  int m = 0, d = 0, y = 0;
  char tail = 0;
  // Exactly three numbers are needed; any text after the year makes sscanf convert a fourth item,
  // and the text is then returned unchanged.
  if (std::sscanf(date.c_str(), "%d/%d/%d%c", &m, &d, &y, &tail) != 3) return date;
  // A two-digit year below 80 goes to the 2000s (05 gives 2005), and any other two-digit year to
  // the 1900s (95 gives 1995).
  if (y < 100) y += y < 80 ? 2000 : 1900;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y > 9999) return date;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d000000.000000+000", y, m, d);
  return buf;
}

uint32_t SystemMemoryGb() {
  std::string size_text = ReadRootLine("/sys/devices/system/memory/block_size_bytes");
  // block_size_bytes is hexadecimal without a prefix, so "8000000" is 134217728 bytes (128 MiB);
  // with 128 online blocks that gives 16 GiB.
  uint64_t block = size_text.empty() ? 0 : std::strtoull(size_text.c_str(), nullptr, 16);
  if (block > 0) {
    uint64_t blocks = 0;
    for (const std::string& name : ListRootDir("/sys/devices/system/memory")) {
      // Skips anything not named "memory" plus a suffix, and the bare name "memory".
      if (name.compare(0, 6, "memory") != 0 || name.size() == 6) continue;
      if (ReadRootLine("/sys/devices/system/memory/" + name + "/online") == "1") ++blocks;
    }
    if (blocks > 0) return static_cast<uint32_t>(blocks * block / static_cast<uint64_t>(kGiB));
  }
  std::string meminfo;
  ReadRootFile("/proc/meminfo", meminfo);
  int64_t kb = MemInfoKb(meminfo, "MemTotal");
  if (kb <= 0) return 0;
  // Rounds up, since MemTotal leaves out memory the kernel reserves: 16384256 kB gives (16384256 +
  // 1048575) / 1048576 = 16.
  return static_cast<uint32_t>((kb + 1048575) / 1048576);
}

int ReadCpuData(CPUData& cpu) {
  std::string cpuinfo;
  ReadRootFile("/proc/cpuinfo", cpuinfo);
  uint32_t r[4];
  // cpuid describes the machine this code runs on, so it is used only when the hardware root is
  // the running system; otherwise cpuinfo under the root is read.
  if (HardwareRootIsSystem() && Cpuid(0, 0, r)) {
    char vendor[13] = {};
    // The vendor text lies in EBX, EDX, ECX in that order, which is r[1], r[3], r[2].
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    cpu.vendor = vendor;
    Cpuid(0x80000000u, 0, r);
    // The three brand leaves run up to 0x80000004, so the highest extended leaf must be above
    // 0x80000003.
    if (r[0] > 0x80000003u) {
      char brand[64] = {};
      for (uint32_t i = 0; i < 3; ++i) {
        Cpuid(0x80000002u + i, 0, r);
        // Three leaves of 16 bytes fill 48 bytes; the rest of the 64-byte buffer stays zero, so
        // the brand is terminated.
        std::memcpy(brand + 16 * i, r, 16);
      }
      cpu.brand = brand;
    } else {
      cpu.brand.clear();
    }
  } else {
    cpu.vendor = CpuInfoValue(cpuinfo, "vendor_id");
    cpu.brand = CpuInfoValue(cpuinfo, "model name");
  }

  // Cores: logical processors grouped by package and core id; a core whose
  // processors the kernel lists as "cpu_core" on a hybrid part is a
  // performance core.
  int status = 0;
  std::vector<int> cpus = OnlineCpus();
  if (cpus.empty()) {
    // With no online CPUs, status 3 is returned and the core and cache counts keep the values they
    // already had.
    status = 3;
  } else {
    std::string pcores = ReadRootLine("/sys/bus/event_source/devices/cpu_core/cpus");
    std::map<std::pair<int64_t, int64_t>, std::vector<int>> cores;
    for (int n : cpus) {
      std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
      int64_t pkg = ParseInt64(ReadRootLine(base + "physical_package_id"), 0);
      // A missing core_id falls back to the CPU number, so such a CPU counts as its own core; a
      // missing package id falls back to 0.
      int64_t core = ParseInt64(ReadRootLine(base + "core_id"), n);
      cores[{pkg, core}].push_back(n);
    }
    cpu.numPhysicalCores = cpu.numLogicalCores = 0;
    cpu.performanceCores = cpu.efficiencyCores = 0;
    cpu.performanceLogicalCores = cpu.efficiencyLogicalCores = 0;
    for (const auto& [key, members] : cores) {
      int bits = static_cast<int>(members.size());
      cpu.numPhysicalCores += 1;
      cpu.numLogicalCores += bits;
      // SMT siblings share one core entry, so only its first member is checked: 8 two-thread cores
      // listed under cpu_core plus 8 single-thread cores give 8 performance cores with 16 logical
      // processors, and 8 efficiency cores with 8.
      if (!pcores.empty() && CpuListContains(pcores, members.front())) {
        cpu.performanceCores += 1;
        cpu.performanceLogicalCores += bits;
      } else {
        cpu.efficiencyCores += 1;
        cpu.efficiencyLogicalCores += bits;
      }
    }
    // With no performance cores the part is not hybrid, so the efficiency counts are cleared,
    // while the totals keep every core.
    if (cpu.performanceCores == 0) cpu.efficiencyCores = cpu.efficiencyLogicalCores = 0;

    // Caches: one description per cache instance (level, type, sharing set).
    std::set<std::tuple<int64_t, std::string, std::string>> caches;
    for (int n : cpus) {
      std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/cache";
      for (const std::string& idx : ListRootDir(base)) {
        if (idx.compare(0, 5, "index") != 0) continue;
        std::string dir = base + "/" + idx + "/";
        int64_t level = ParseInt64(ReadRootLine(dir + "level"), 0);
        std::string shared = ReadRootLine(dir + "shared_cpu_list");
        // A missing sharing list treats the cache as this CPU's alone.
        if (shared.empty()) shared = std::to_string(n);
        caches.insert({level, ReadRootLine(dir + "type"), shared});
      }
    }
    cpu.L1 = cpu.L2 = cpu.L3 = 0;
    for (const auto& c : caches) {
      int64_t level = std::get<0>(c);
      if (level == 1) ++cpu.L1;
      if (level == 2) ++cpu.L2;
      if (level == 3) ++cpu.L3;
    }
  }
  cpu.isHybrid = cpu.performanceCores != 0;
  if (cpu.vendor != "GenuineIntel") {
    std::printf("Warning: This sample is for Intel CPU and is not fully tested for other CPU manufacturers!\n");
  }
  if (cpu.isHybrid) {
    std::printf("\tBig core count: %d\n", cpu.performanceCores);
    std::printf("\tSmall core count: %d\n", cpu.efficiencyCores);
  }
  return status;
}

bool ReadBaseBoardData(ClientInfo& info) {
  // Fails only when there is no DMI directory under the root; an unreadable file inside it gives
  // an empty text.
  if (!RootIsDir("/sys/class/dmi/id")) return false;
  info.boardManufacturer = platform::cp::Utf8ToGbk(ReadRootLine("/sys/class/dmi/id/board_vendor"));
  info.boardProduct = platform::cp::Utf8ToGbk(ReadRootLine("/sys/class/dmi/id/board_name"));
  return true;
}

bool ReadBiosData(ClientInfo& info) {
  if (!RootIsDir("/sys/class/dmi/id")) return false;
  info.biosManufacturer = platform::cp::Utf8ToGbk(ReadRootLine("/sys/class/dmi/id/bios_vendor"));
  info.biosReleaseDate = platform::cp::Utf8ToGbk(DmiDateToDateTime(ReadRootLine("/sys/class/dmi/id/bios_date")));
  return true;
}

bool ReadOsData(ClientInfo& info) {
  std::string os_release;
  // The second os-release path is read only when the first cannot be.
  if (!ReadRootFile("/etc/os-release", os_release)) ReadRootFile("/usr/lib/os-release", os_release);
  std::string caption = OsReleaseValue(os_release, "PRETTY_NAME");
  if (caption.empty()) caption = OsReleaseValue(os_release, "NAME");
  if (caption.empty()) caption = "Linux";
  std::string kernel = ReadRootLine("/proc/sys/kernel/osrelease");
  std::string host = ReadRootLine("/proc/sys/kernel/hostname");
  if (HardwareRootIsSystem()) {
    struct utsname u;
    if (uname(&u) == 0) {
      // The uname values are used only on the running system, and only for the values the root's
      // files did not give.
      if (kernel.empty()) kernel = u.release;
      if (host.empty()) host = u.nodename;
    }
  }
  if (!kernel.empty()) caption += " (" + kernel + ")";
  info.osCaption = platform::cp::Utf8ToGbk(caption);
  // These two are fixed answers, not read from the system.
  info.osBuildNumber = kOsBuildAnswer;
  info.osVersion = kOsVersionAnswer;
  info.osManufacturer = platform::cp::Utf8ToGbk(OsReleaseValue(os_release, "NAME"));
  info.OSLanguage = LanguageId();
  struct stat st;
  info.osInstallDate.clear();
  // The install date is taken from the machine-id file's modification time, in UTC; it stays empty
  // when that file is missing.
  if (stat(RootPath("/etc/machine-id").c_str(), &st) == 0) info.osInstallDate = FileTimeToDateTime(st.st_mtime);
  info.osComputerName = platform::cp::Utf8ToGbk(host);
  std::string user;
  // USER is used first; when it is unset or empty, the name comes from the password entry of the
  // real user id.
  if (const char* u = std::getenv("USER")) user = u;
  if (user.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) user = res->pw_name;
  }
  info.osRegisteredUser = platform::cp::Utf8ToGbk(user);

  std::string meminfo;
  if (ReadRootFile("/proc/meminfo", meminfo)) {
    int64_t total = MemInfoKb(meminfo, "MemTotal");
    int64_t avail = MemInfoKb(meminfo, "MemAvailable");
    // When MemAvailable is missing, MemFree stands in for it; missing swap lines count as 0.
    if (avail < 0) avail = MemInfoKb(meminfo, "MemFree");
    int64_t swap_total = std::max<int64_t>(0, MemInfoKb(meminfo, "SwapTotal"));
    int64_t swap_free = std::max<int64_t>(0, MemInfoKb(meminfo, "SwapFree"));
    info.FreePhysicalMemory = KbToGb(avail);
    // A missing total passes -1 on, which KbToGb turns into 0.
    info.TotalVirtualMemory = KbToGb(total < 0 ? -1 : total + swap_total);
    info.FreeVirtualMemory = KbToGb(avail < 0 ? -1 : avail + swap_free);
  }
  return true;
}

bool ReadMemoryData(ClientInfo& info) {
  info.TotalPhysicalMemory = 0;
  std::vector<MemoryDevice> devices = ReadMemoryDevices();
  info.memoryModules.clear();
  for (const MemoryDevice& d : devices) {
    if (d.sizeBytes == 0) continue;  // an empty slot
    MemoryModule m;
    m.Frequency = d.speed;
    m.Type = d.type;
    m.Manufacturer = platform::cp::Utf8ToGbk(d.manufacturer);
    // Whole GiB, truncated: a 512 MiB module counts as 0, but it is still listed.
    m.Capacity = static_cast<int32_t>(d.sizeBytes / static_cast<uint64_t>(kGiB));
    info.TotalPhysicalMemory += static_cast<uint32_t>(m.Capacity);
    info.memoryModules.push_back(m);
  }
  if (info.memoryModules.empty()) {
    // Without readable modules the size still comes from the system.
    info.TotalPhysicalMemory = SystemMemoryGb();
  }
  // Turns GB into bytes through float: 16 gives 17179869184, which is exact because these are
  // powers of two.
  info.memory = static_cast<int64_t>(static_cast<float>(info.TotalPhysicalMemory) * 1024.0f * 1024.0f * 1024.0f);
  return true;
}

bool ReadProcessorData(ClientInfo& info) {
  std::string cpuinfo;
  if (!ReadRootFile("/proc/cpuinfo", cpuinfo)) return false;
  std::string name = CpuInfoValue(cpuinfo, "model name");
  if (name.empty()) name = CpuInfoValue(cpuinfo, "Processor");
  // The cpuid brand is used only on the running system, and is trimmed because the brand text can
  // carry padding blanks.
  if (name.empty() && HardwareRootIsSystem()) name = runtime::Trim(info.cpu.brand);
  CopyField(info.processDesc, platform::cp::Utf8ToGbk(name));
  // "cpu MHz : 2400.000" gives 2400, the current clock of the first processor.
  int64_t mhz = ParseInt64(CpuInfoValue(cpuinfo, "cpu MHz"), 0);
  info.cpu.CurrentFrequency = static_cast<int32_t>(mhz);
  int64_t max_khz = ParseInt64(ReadRootLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), 0);
  // cpuinfo_max_freq is in kHz, so 3600000 gives 3600; when it is missing, the current MHz is used
  // instead.
  info.cpu.baseFrequency = max_khz > 0 ? static_cast<int32_t>(max_khz / 1000) : static_cast<int32_t>(mhz);
  info.cpu.bclk = 0;  // Linux does not report the reference clock
  return true;
}

bool CollectSystemData(ClientInfo& info) {
  // Fails only when neither /proc nor /sys exists under the root.
  if (!RootIsDir("/proc") && !RootIsDir("/sys")) {
    qm::runtime::LogLine("WMI InitWMI failed!!!");
    return false;
  }
  // Starting from true and OR-ing means the result is true whenever the root check passes,
  // whatever each reader returns.
  bool result = true;
  result |= ReadBaseBoardData(info);
  result |= ReadOsData(info);
  result |= ReadBiosData(info);
  result |= ReadMemoryData(info);
  result |= ReadProcessorData(info);
  result |= ReadVideoCardData(info);
  return result;
}

namespace {

// Collections take turns, so their log lines, gather lines and log files
// never interleave and each starts from the record the previous one left.
std::mutex& CollectionLock() {
  static std::mutex m;
  return m;
}

}  // namespace

void PublishCollected(ClientInfo& live, ClientInfo&& collected) {
  // The probes may have answered while the collection ran; what they
  // recorded stays, as if they had run just before it.
  collected.meshFromTable = live.meshFromTable;
  // These four are the only fields the probes write; everything else comes from the collection.
  collected.meshSupported = live.meshSupported;
  collected.meshChecked = live.meshChecked;
  collected.rtSupportCache = live.rtSupportCache;
  live = std::move(collected);
}

void GetHardwareInformation() {
  // Taken before ClientInfoLock, and in that order every time, so two collections cannot deadlock.
  std::lock_guard<std::mutex> turn(CollectionLock());
  // The collection fills a copy of the record, so exports keep reading the
  // previous record meanwhile (the readers and "nvidia-smi" can take
  // seconds); the copy replaces the record under the lock at the end.
  ClientInfo info;
  {
    // Exclusive: the probes update their answers under the shared lock.
    std::unique_lock<ClientInfoMutex> lock(ClientInfoLock());
    // The copy carries over the probe fields and the other fields that Reset and the readers leave
    // alone.
    info = GetClientInfo();
  }
  qm::runtime::LogLine("start get hardware information");
  info.Reset();
  // ReadCpuData runs first because ReadProcessorData falls back on cpu.brand.
  ReadCpuData(info.cpu);
  if (CollectSystemData(info)) {
    qm::runtime::LogLine("success to get hardware information");
    WriteClientInfoLog(info);
    // The summary fields are filled only after a successful collection; a failed one leaves them
    // as Reset cleared them.
    FillOldInfo(info);
  } else {
    qm::runtime::LogLine("get hardware information new failed");
  }
  qm::runtime::LogLine(FormatClientSummary(info).c_str());
  std::unique_lock<ClientInfoMutex> lock(ClientInfoLock());
  // The record is replaced under the exclusive lock, so a reader under the shared lock sees either
  // the whole old record or the whole new one.
  PublishCollected(GetClientInfo(), std::move(info));
}

namespace {

struct StartupCollection {
  std::mutex mutex;
  std::condition_variable done;
  bool pending = false;
  // The probe's hold (HoldStartupProbe) and its end.
  bool probe_held = false;
  std::chrono::steady_clock::time_point probe_bound;
  std::condition_variable probe_released;
};

// Never destroyed: the detached collection thread may still be signalling
// while the process exits.
StartupCollection& Startup() {
  static StartupCollection* s = new StartupCollection;
  return *s;
}

// The collection's own thread never waits for itself.
thread_local bool t_startup_collection = false;

}  // namespace

void StartHardwareInformation() {
  StartupCollection& s = Startup();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only one startup collection runs at a time; a call while one is pending does nothing.
    if (s.pending) return;
    s.pending = true;
  }
  // The reference stays valid because the state is never destroyed.
  std::thread([&s] {
    // Marks this thread, so WaitStartupCollection returns at once here instead of waiting for
    // itself, and WaitStartupProbeGate acts only here.
    t_startup_collection = true;
    GetHardwareInformation();
    t_startup_collection = false;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending = false;
    s.done.notify_all();
  }).detach();
}

void WaitStartupCollection() {
  if (t_startup_collection) return;
  StartupCollection& s = Startup();
  std::unique_lock<std::mutex> lock(s.mutex);
  // A reader never waits on the page's load: the probe goes at once.
  if (s.probe_held) {
    s.probe_held = false;
    s.probe_released.notify_all();
  }
  // Returns at once when no startup collection is pending, including when none was ever started.
  s.done.wait(lock, [&s] { return !s.pending; });
}

void HoldStartupProbe(int bound_ms) {
  StartupCollection& s = Startup();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.probe_held = true;
  // The bound is a steady-clock time, so changes to the wall clock do not move it.
  s.probe_bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
}

void ReleaseStartupProbe() {
  StartupCollection& s = Startup();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.probe_held = false;
  s.probe_released.notify_all();
}

void WaitStartupProbeGate() {
  // Only the startup collection's thread ever waits at the gate.
  if (!t_startup_collection) return;
  StartupCollection& s = Startup();
  std::unique_lock<std::mutex> lock(s.mutex);
  // wait_until gives the predicate's last value, so false means the bound passed while the hold
  // was still on.
  if (s.probe_held && !s.probe_released.wait_until(lock, s.probe_bound, [&s] { return !s.probe_held; }))
    qm::runtime::LogLine("the graphics probe goes without the page's load (bound reached)");
  // The hold is cleared in every case, so any later probe goes through without waiting.
  s.probe_held = false;
}

}  // namespace qm::hardware
