#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "app/startup.h"
#include "platform/named_mutex.h"
#include "runtime/folders.h"

namespace qm::app {

namespace {

constexpr char kInstanceMutexName[] = "QuillmarshMutex";
// The descriptor behind LaunchState::mutex; whoever exchanges it first closes it.
std::atomic<int> g_mutex_fd{-1};

}  // namespace

int AcquireInstanceMutex() {
  int fd = -1;
  platform::NamedMutexResult r = platform::CreateNamedMutex(kInstanceMutexName, &fd);
  if (r == platform::NamedMutexResult::kExists) return 1;
  // A mutex that cannot be made at all leaves the process unguarded here; the
  // message channel's guard still catches a second launcher.
  g_mutex_fd.store(fd);
  runtime::GetLaunchState().mutex = fd >= 0 ? reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1) : nullptr;
  return 0;
}

void CloseInstanceMutex() {
  if (!runtime::GetLaunchState().browser_process) return;
  int fd = g_mutex_fd.exchange(-1);
  if (fd >= 0) {
    platform::CloseNamedMutex(fd);
  }
}

void StartReleaseMutexLater(int delay_ms) {
  std::thread([delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    CloseInstanceMutex();
  }).detach();
}

}  // namespace qm::app
