/*
 * Lists the machine's graphics devices, normally by running the probe program found beside the
 * executable and parsing the text records it prints. When that program is absent or cannot be
 * started, the devices are listed in this process instead. A source installed by a test replaces
 * both paths. FindProbeAdapter picks one device from the list. HasHardwareVulkan caches its probed
 * answer for the whole process, but asks a test source again on every call.
 */
#include "hardware/gpu_probe.h"

#include <unistd.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <mutex>

#include "hardware/adapters.h"
#include "hardware/collector.h"
#include "platform/process_table.h"

namespace qm::hardware {

const char kGpuProbeProgram[] = "qm_gpu_probe";

namespace {

// A driver that hangs is given up on; the answer is then "no device".
constexpr int kProbeTimeoutMs = 20000;

// When set, this source is used instead of probing, both by EnumerateGpuAdapters and by
// HasHardwareVulkan.
std::atomic<GpuAdapterSource> g_source{nullptr};
std::mutex g_program_lock;
std::string g_program;  // under g_program_lock

// A path set by SetGpuProbeProgramPath wins; otherwise the probe program sits in the executable's
// own folder, e.g. "/opt/app/launcher" gives "/opt/app/qm_gpu_probe". With no slash the result is
// empty, and ProbedAdapters then lists the devices in this process.
std::string ProbeProgramPath() {
  {
    std::lock_guard<std::mutex> guard(g_program_lock);
    if (!g_program.empty()) return g_program;
  }
  std::string exe = platform::OwnExecutablePath();
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  return exe.substr(0, slash + 1) + kGpuProbeProgram;
}

std::vector<GpuAdapter> ProbedAdapters() {
  std::string program = ProbeProgramPath();
  // Without the program (a test binary, a partial copy) the devices are
  // listed here as before.
  if (program.empty() || access(program.c_str(), X_OK) != 0) return VulkanAdapters();
  WaitStartupProbeGate();
  // Once the child has started, a timeout, a non-zero exit or output that cannot be parsed all
  // count as no device; they do not fall back to loading the drivers here.
  CommandResult run = RunCommandCapture({program}, kProbeTimeoutMs);
  if (!run.started) return VulkanAdapters();
  std::vector<GpuAdapter> adapters;
  if (run.timedOut || run.exitStatus != 0 || !ParseGpuRecords(run.output, &adapters)) return {};
  return adapters;
}

}  // namespace

void SetGpuProbeProgramPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_program_lock);
  g_program = path;
}

void SetGpuAdapterSourceForTest(GpuAdapterSource source) { g_source.store(source); }

std::vector<GpuAdapter> EnumerateGpuAdapters() {
  if (GpuAdapterSource s = g_source.load()) return s();
  return ProbedAdapters();
}

// The out parameter is written only when true is returned; with an empty device list it stays
// untouched.
bool FindProbeAdapter(uint32_t vendor, uint32_t device, GpuAdapter* out) {
  std::vector<GpuAdapter> all = EnumerateGpuAdapters();
  if (all.empty()) return false;
  const GpuAdapter* pick = nullptr;
  for (const auto& a : all) {
    if (a.vendor == vendor && a.device == device) {
      pick = &a;
      break;
    }
  }
  if (!pick) {
    for (const auto& a : all) {
      if (!a.cpu) {
        pick = &a;
        break;
      }
    }
  }
  // Reached only when no device matches the ids and every device is a CPU device.
  if (!pick) pick = &all.front();
  *out = *pick;
  return true;
}

bool HasHardwareVulkan() {
  // A test source is asked afresh on each call, so tests can swap lists between calls.
  if (g_source.load()) {
    for (const auto& a : EnumerateGpuAdapters()) {
      if (!a.cpu && a.apiVersion >= VK_API_VERSION_1_1) return true;
    }
    return false;
  }
  // The probe runs once; if it fails, false stays cached for the life of the process.
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    for (const auto& a : ProbedAdapters()) {
      if (!a.cpu && a.apiVersion >= VK_API_VERSION_1_1) answer = true;
    }
  });
  return answer;
}

}  // namespace qm::hardware
