// The runtime foundation's services as the script host uses them.
#include "scripthost/host_runtime.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "runtime/exports_runtime.h"
#include "runtime/hooks.h"
#include "runtime/text.h"

namespace qm::scripthost {

namespace {
// Atomic so that a test may set or clear the tap while other threads log.
std::atomic<void (*)(const char*)> g_log_tap{nullptr};
}  // namespace

void SetLogTapForTesting(void (*tap)(const char* line)) { g_log_tap.store(tap); }

void HostLogPlain(const char* text) {
  // A null line is dropped before either the tap or the log sees it.
  if (text == nullptr) return;
  // The tap sees each line before the runtime's log does.
  if (auto tap = g_log_tap.load()) tap(text);
  qm_log_plain(text);
}

void HostLogf(const char* fmt, ...) {
  if (fmt == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer output is cut to 1023 bytes plus its terminator.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  HostLogPlain(buf);
}

std::u16string HostGbkToUtf16(std::string_view gbk) {
  std::u16string out;
  GBK2UTF16(std::string(gbk), out);
  return out;
}

void HostInstallHooks(int (*index_provider)(), bool (*gather_poster)(const char* script)) {
  SetWorkerIndexProvider(index_provider);
  SetGatherPoster(gather_poster);
}

void HostClearHooks() {
  // Clears the same pair that HostInstallHooks sets, by resetting both to null.
  SetWorkerIndexProvider(nullptr);
  SetGatherPoster(nullptr);
}

void HostMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags) {
  ShowMessageBox(text_gbk, title_gbk, flags);
}

// Goes through qm_srand, which system.h names as the seeder of the calling thread's generator.
void HostSeedRandom() { qm_srand(); }

}  // namespace qm::scripthost
