/*
 * Finds the machine's PCI display controllers and fills the launcher's video card records.
 * ListDisplayDevices reads the controllers through libpci in ScanPci, which a long jump out of
 * libpci's error callback guards. It then sorts them by slot and adds each bound driver.
 * AdapterDescription and MakerText turn ids and database names into display texts.
 * ReadVideoCardData walks the list once. For each controller it matches the adapters from
 * EnumerateGpuAdapters, asks nvidia-smi for memory once through RunCommandCapture, and feeds the
 * card's memory to CardChooser, which picks one card index.
 */
#include "hardware/adapters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "hardware/gpu_probe.h"
#include "hardware/hw_base.h"
#include "platform/child_signals.h"
#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "runtime/text.h"

extern "C" char** environ;  // the C library's

namespace qm::hardware {
namespace {

std::atomic<int> g_smi_timeout_ms{5000};

// libpci reports fatal errors through a callback that must not return.
thread_local sigjmp_buf* t_pci_jump = nullptr;

__attribute__((noreturn)) void PciError(char* msg, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, msg);
  std::vsnprintf(buf, sizeof buf, msg, ap);
  va_end(ap);
  qm::runtime::LogLine((std::string("pci: ") + buf).c_str());
  // Jumps back into ScanPci when a scan is running on this thread; with none running the process
  // aborts, since the callback may not return.
  if (t_pci_jump) siglongjmp(*t_pci_jump, 1);
  std::abort();
}

void PciQuiet(char*, ...) {}

struct RawDevice {
  int domain, bus, dev, func;
  unsigned vendor, device, cls;
  char vendorName[256];
  char deviceName[256];
};

// The libpci part, kept free of objects with destructors because an error
// leaves it through a long jump. Returns the number of devices written, or
// -1 after an error.
int ScanPci(const char* sysfs_path, const char* ids_path, RawDevice* out, int max) {
  // Locals changed between sigsetjmp and a jump are volatile so their values are defined after
  // siglongjmp returns here.
  struct pci_access* volatile pacc = pci_alloc();
  if (!pacc) return -1;
  pacc->error = PciError;
  pacc->warning = PciQuiet;
  pacc->debug = PciQuiet;
  sigjmp_buf jump;
  // The previous jump target is saved and restored on both exits, so a later scan on this thread
  // never jumps into a finished frame.
  sigjmp_buf* volatile saved = t_pci_jump;
  t_pci_jump = &jump;
  volatile int n = 0;
  if (sigsetjmp(jump, 0) != 0) {
    t_pci_jump = saved;
    return -1;  // the access structure is abandoned: freeing it half-built is unsafe
  }
  pacc->method = PCI_ACCESS_SYS_BUS_PCI;
  pci_set_param(pacc, const_cast<char*>("sysfs.path"), const_cast<char*>(sysfs_path));
  if (ids_path) pci_set_name_list_path(pacc, const_cast<char*>(ids_path), 0);
  pci_init(pacc);
  pci_scan_bus(pacc);
  // At most max controllers are kept (64 from ListDisplayDevices); further ones are dropped
  // silently.
  for (struct pci_dev* d = pacc->devices; d && n < max; d = d->next) {
    pci_fill_info(d, PCI_FILL_IDENT | PCI_FILL_CLASS);
    // device_class holds base class and subclass; high byte 0x03 is the display base class, so
    // every display subclass passes.
    if ((d->device_class >> 8) != 0x03) continue;  // display controllers only
    RawDevice& r = out[n];
    r.domain = d->domain;
    r.bus = d->bus;
    r.dev = d->dev;
    r.func = d->func;
    r.vendor = d->vendor_id;
    r.device = d->device_id;
    r.cls = d->device_class;
    r.vendorName[0] = r.deviceName[0] = 0;
    // PCI_LOOKUP_NO_NUMBERS makes the lookup fail instead of writing the hex id when the name is
    // unknown, so the field stays empty.
    if (!pci_lookup_name(pacc, r.vendorName, sizeof r.vendorName, PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS,
                         d->vendor_id)) {
      r.vendorName[0] = 0;
    }
    if (!pci_lookup_name(pacc, r.deviceName, sizeof r.deviceName, PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS,
                         d->vendor_id, d->device_id)) {
      r.deviceName[0] = 0;
    }
    n = n + 1;
  }
  t_pci_jump = saved;
  pci_cleanup(pacc);
  return n;
}

std::string Bracketed(const std::string& name) {
  size_t open = name.find('[');
  size_t close = name.rfind(']');
  // Uses the first "[" and the last "]": "Abc [Xyz 10]" gives "Xyz 10". With no brackets, or
  // nothing between them as in "Abc []", the whole name is returned.
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    return name.substr(open + 1, close - open - 1);
  }
  return name;
}

std::string Hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::vector<PciDisplayDevice> ListDisplayDevices() {
  std::vector<PciDisplayDevice> out;
  std::string sysfs = RootPath("/sys/bus/pci");
  if (!RootIsDir("/sys/bus/pci/devices")) return out;
  std::string ids;
  // An ids file is passed only when the hardware root is not the system's, taken from the first of
  // the two locations found under it; otherwise libpci uses its default list.
  if (!HardwareRootIsSystem()) {
    for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
      if (RootPathExists(p)) {
        ids = RootPath(p);
        break;
      }
    }
  }
  std::vector<RawDevice> raw(64);
  int n = ScanPci(sysfs.c_str(), ids.empty() ? nullptr : ids.c_str(), raw.data(), static_cast<int>(raw.size()));
  if (n < 0) return out;
  // Sorted so card order, and every card index in ReadVideoCardData, follows the slot address
  // rather than libpci's scan order.
  std::sort(raw.begin(), raw.begin() + n, [](const RawDevice& a, const RawDevice& b) {
    return std::tie(a.domain, a.bus, a.dev, a.func) < std::tie(b.domain, b.bus, b.dev, b.func);
  });
  for (int i = 0; i < n; ++i) {
    const RawDevice& r = raw[static_cast<size_t>(i)];
    PciDisplayDevice d;
    char slot[32];
    std::snprintf(slot, sizeof slot, "%04x:%02x:%02x.%d", r.domain, r.bus, r.dev, r.func);
    d.slot = slot;
    d.vendor = r.vendor;
    d.device = r.device;
    d.vendorName = r.vendorName;
    d.deviceName = r.deviceName;
    char link[4096];
    std::string driver_link = RootPath("/sys/bus/pci/devices/" + d.slot + "/driver");
    // The driver link ends in the driver's folder, so ".../drivers/abc" gives "abc". Without a
    // link, meaning no bound driver, driver stays empty, which AvailabilityOf reads as 8.
    ssize_t len = readlink(driver_link.c_str(), link, sizeof link - 1);
    if (len > 0) {
      link[len] = 0;
      const char* base = std::strrchr(link, '/');
      d.driver = base ? base + 1 : link;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string MakerText(uint32_t vendor, const std::string& pci_vendor_name) {
  switch (vendor) {
    case 0x10DE:
      return "NVIDIA";
    case 0x1002:
    case 0x1022:
      return "Advanced Micro Devices, Inc.";
    case 0x8086:
      return "Intel Corporation";
    default:
      return pci_vendor_name;
  }
}

std::string AdapterDescription(const PciDisplayDevice& d) {
  if (d.vendor == 0x10DE) {
    std::string info;
    // For vendor 0x10DE the driver's proc file may name the model; its first non-empty "Model:"
    // value wins over the ids database.
    if (ReadRootFile("/proc/driver/nvidia/gpus/" + d.slot + "/information", info, 65536)) {
      for (const std::string& line : SplitLines(info)) {
        if (line.compare(0, 6, "Model:") == 0) {
          std::string model = runtime::Trim(line.substr(6));
          if (!model.empty()) return model;
        }
      }
    }
  }
  std::string name = Bracketed(d.deviceName);
  // An unknown device name falls back to the hex id: device 0x1234 gives "Device 1234", still with
  // the vendor prefix.
  if (name.empty()) name = "Device " + Hex4(d.device);
  switch (d.vendor) {
    case 0x10DE:
      return "NVIDIA " + name;
    case 0x1002:
    case 0x1022:
      return "AMD " + name;
    case 0x8086:
      return "Intel(R) " + name;
    default:
      return d.vendorName.empty() ? name : d.vendorName + " " + name;
  }
}

namespace {

// The memory figures of the first graphics device with the ids: 0 and the
// figures when one matched, 1 when none did (the figures untouched).
// Integrated and software devices have no dedicated memory.
int MatchAdapter(const std::vector<GpuAdapter>& adapters, uint32_t vendor, uint32_t device, uint32_t* dedicated_mb,
                 int32_t* usage_mb, int32_t* budget_mb) {
  // Dedicated memory is copied from the first match. Usage and budget are copied only when the
  // budget is positive, so otherwise the caller's values stay.
  for (const GpuAdapter& a : adapters) {
    if (a.vendor != vendor || a.device != device) continue;
    *dedicated_mb = a.dedicatedMB;
    if (a.budgetMB > 0) {
      *usage_mb = a.usageMB;
      *budget_mb = a.budgetMB;
    }
    return 0;
  }
  return 1;
}

}  // namespace

CommandResult RunCommandCapture(const std::vector<std::string>& argv, int timeout_ms) {
  CommandResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error share the one pipe; input reads /dev/null so the tool cannot wait
  // for input.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The tool gets none of our descriptors: the engine's and libraries' own
  // (sockets, the debugging port) are not all close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a hanging tool and its children can be killed.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  platform::SetChildSignals(&attr, POSIX_SPAWN_SETPGROUP, &defaults);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed at once so the read loop sees end of file when the child and
  // its descendants close theirs.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  int64_t deadline = NowMs() + timeout_ms;
  char buf[4096];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    // Each poll waits at most one second, so the deadline is rechecked at least once a second.
    int pr = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed
    // Output past about 1 MiB is still read but dropped, which keeps the pipe drained so the child
    // never blocks writing.
    if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (result.timedOut) {
    // The negative pid reaches the whole process group made by setpgroup(0), so the tool's
    // children die too; waitpid then reaps the tool.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  // The output is closed; the child should be ending. Wait within what is
  // left of the time, then kill it.
  for (;;) {
    // Polls every 5 ms until the deadline; exitStatus is the exit code, or -1 when the child ended
    // by a signal.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (w < 0 && errno != EINTR) return result;
    if (NowMs() >= deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return result;
    }
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

bool ParseNvidiaSmiMemory(const std::string& output, int32_t* total_mb, int32_t* used_mb) {
  // Only the first line is read, as "total, used": "8192, 1024" gives 8192 and 1024, since stoi
  // skips the space. A non-number makes stoi throw, which ReadVideoCardData catches and logs.
  std::string line = output.substr(0, output.find('\n'));
  size_t comma = line.find(',');
  if (comma == std::string::npos) return false;
  int32_t total = std::stoi(line.substr(0, comma));
  int32_t used = std::stoi(line.substr(comma + 1));
  *total_mb = total;
  *used_mb = used;
  return true;
}

void SetNvidiaSmiTimeout(int milliseconds) { g_smi_timeout_ms.store(milliseconds); }

void CardChooser::Add(uint32_t dedicated_mb, int32_t availability) {
  int32_t dedicated = static_cast<int32_t>(dedicated_mb);
  // A card is available only with availability 3 and more than 128 MB. chosen_ moves to an
  // available card only when it also beats every earlier card's memory, while fallbackCard_
  // follows the largest card of any availability. With cards of 4096 MB available, 8192 MB
  // unavailable and 6144 MB available, and the running maximum starting lower, chosen_ ends at 0
  // and fallbackCard_ at 1.
  bool available = availability == 3 && dedicated_mb > 128;
  if (available && dedicated > maxDedicated_) chosen_ = index_;
  if (dedicated > maxDedicated_) {
    maxDedicated_ = dedicated;
    fallbackCard_ = index_;
  }
  ++index_;
}

int32_t CardChooser::Finish() {
  // With no available card the largest card is used, and with no cards at all, index 0.
  if (chosen_ == -1) chosen_ = fallbackCard_;
  if (chosen_ == -1) chosen_ = 0;
  return chosen_;
}

// 3 for a controller with a bound driver, 8 without; only 3 can make a card available in
// CardChooser.
int32_t AvailabilityOf(const PciDisplayDevice& d) { return d.driver.empty() ? 8 : 3; }

bool ReadVideoCardData(ClientInfo& info) {
  std::vector<PciDisplayDevice> devices = ListDisplayDevices();
  info.videoCards.clear();
  CardChooser chooser(info.chosenCard);
  bool smi_asked = false;
  // The graphics devices are listed once per walk: opening the driver stack
  // is the slow part.
  bool gpus_listed = false;
  std::vector<GpuAdapter> gpus;
  for (const PciDisplayDevice& d : devices) {
    // Each controller starts from an empty record: nothing of the previous
    // controller shows through a field that could not be read.
    VideoCard card;
    card.VendorID = d.vendor;
    card.DeviceID = d.device;
    // Texts are converted from UTF-8 to GBK before CopyField stores them; Name and Description get
    // the same text.
    std::string desc = platform::cp::Utf8ToGbk(AdapterDescription(d));
    CopyField(card.Name, desc);
    CopyField(card.Description, desc);
    CopyField(card.AdapterCompatibility, platform::cp::Utf8ToGbk(MakerText(d.vendor, d.vendorName)));
    std::string version;
    if (!d.driver.empty()) version = ReadRootLine("/sys/module/" + d.driver + "/version");
    // Falls back to the kernel release when no driver is bound or its module has no version file.
    if (version.empty()) version = ReadRootLine("/proc/sys/kernel/osrelease");
    CopyField(card.DriverVersion, platform::cp::Utf8ToGbk(version));
    if (!gpus_listed) {
      gpus = EnumerateGpuAdapters();
      gpus_listed = true;
    }
    if (MatchAdapter(gpus, card.VendorID, card.DeviceID, &card.dwDedicatedVideoMemory, &card.currentUsageMemory,
                     &card.budgetMemory) != 0) {
      // No graphics device answers for it; the amdgpu driver still tells its
      // memory.
      std::string vram = ReadRootLine("/sys/bus/pci/devices/" + d.slot + "/mem_info_vram_total");
      // The sysfs value is in bytes: 8589934592 divided by 1048576 gives 8192 MB.
      if (!vram.empty())
        card.dwDedicatedVideoMemory = static_cast<uint32_t>(std::strtoull(vram.c_str(), nullptr, 10) / 1048576);
    }

    if (!smi_asked) {
      // Asked once per collection: the tool's first line always describes
      // the same GPU, whichever controller asks.
      smi_asked = true;
      try {
        CommandResult r =
            RunCommandCapture({"nvidia-smi", "--query-gpu=memory.total,memory.used", "--format=csv,noheader,nounits"},
                              g_smi_timeout_ms.load());
        if (!r.started || r.timedOut) throw std::runtime_error("nvidia-smi did not answer");
        int32_t total = 0, used = 0;
        if (ParseNvidiaSmiMemory(r.output, &total, &used)) {
          info.totalMemoryMB = total;
          info.usedMemoryMB = used;
          info.freeMemoryMB = total - used;
        }
      } catch (...) {
        qm::runtime::LogLine("failed to get graphics memory");
      }
    }

    // These flags only ever turn on; a later card cannot clear them.
    if (!info.hasRtx40Card) info.hasRtx40Card = IsRtxSeries(card.Description, "40");
    if (!info.hasRtx50Card) info.hasRtx50Card = IsRtxSeries(card.Description, "50");
    chooser.Add(card.dwDedicatedVideoMemory, AvailabilityOf(d));
    // videoCards is filled in the same order as the chooser.Add calls, so the index from Finish
    // points into it.
    info.videoCards.push_back(card);
  }
  info.chosenCard = chooser.Finish();
  return true;
}

}  // namespace qm::hardware
