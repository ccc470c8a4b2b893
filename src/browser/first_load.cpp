#include "browser/first_load.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <memory>

#include "runtime/folders.h"
#include "runtime/log.h"

namespace qm::browser {

std::atomic<bool> g_first_load_done{false};

namespace {
std::atomic<bool> g_started{false};
}

void OnFirstLoadEnd(FirstLoadSteps steps) {
  if (g_started.exchange(true)) return;
  const runtime::LaunchState& state = runtime::GetLaunchState();
  int delay_ms = 1500 + (state.test_startup_animation ? 10000 : 0);
  struct HandOver {
    FirstLoadSteps steps;
    QElapsedTimer since_load;
    qint64 painted_ms = -1;
    bool delay_over = false;
    bool painted = false;
    bool done = false;
  };
  auto shared = std::make_shared<HandOver>();
  shared->since_load.start();
  shared->steps = std::move(steps);
  shared->painted = !shared->steps.paint_unseen;
  // Runs the steps once both waits are over, or when `force`.
  auto run = [shared](bool force) {
    if (shared->done || !(force || (shared->delay_over && shared->painted))) return;
    shared->done = true;
    runtime::LogPrintf("main window shown %lld ms after the first load (first picture: %lld ms)",
                       static_cast<long long>(shared->since_load.elapsed()), static_cast<long long>(shared->painted_ms));
    FirstLoadSteps& s = shared->steps;
    if (s.stop_animation) s.stop_animation();
    if (s.show_main_windows) s.show_main_windows();
    if (runtime::GetLaunchState().test_mode && s.show_dev_tools) s.show_dev_tools();
    g_first_load_done.store(true);
  };
  QObject* app = QCoreApplication::instance();
  QTimer::singleShot(delay_ms, app, [shared, run] {
    shared->delay_over = true;
    run(false);
  });
  QTimer::singleShot(delay_ms + kFirstPictureBoundMs, app, [run] { run(true); });
  if (shared->steps.paint_unseen) {
    shared->steps.paint_unseen([shared, run] {
      if (shared->painted_ms < 0) shared->painted_ms = shared->since_load.elapsed();
      shared->painted = true;
      run(false);
    });
  }
}

bool FirstLoadHandOverStarted() { return g_started.load(); }

void ResetFirstLoadForTesting() {
  g_started.store(false);
  g_first_load_done.store(false);
}

}  // namespace qm::browser
