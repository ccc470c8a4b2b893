#include "browser/first_load.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <memory>

#include "runtime/folders.h"

namespace qm::browser {

std::atomic<bool> g_first_load_done{false};

namespace {
std::atomic<bool> g_started{false};
}

void OnFirstLoadEnd(FirstLoadSteps steps) {
  if (g_started.exchange(true)) return;
  const runtime::LaunchState& state = runtime::GetLaunchState();
  int delay_ms = 1500 + (state.test_startup_animation ? 10000 : 0);
  auto shared = std::make_shared<FirstLoadSteps>(std::move(steps));
  QTimer::singleShot(delay_ms, QCoreApplication::instance(), [shared] {
    if (shared->stop_animation) shared->stop_animation();
    if (shared->show_main_windows) shared->show_main_windows();
    if (runtime::GetLaunchState().test_mode && shared->show_dev_tools) shared->show_dev_tools();
    g_first_load_done.store(true);
  });
}

bool FirstLoadHandOverStarted() { return g_started.load(); }

}  // namespace qm::browser
