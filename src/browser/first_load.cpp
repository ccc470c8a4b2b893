#include "browser/first_load.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/folders.h"
#include "runtime/log.h"

namespace qm::browser {

std::atomic<bool> g_first_load_done{false};

namespace {
std::atomic<bool> g_started{false};
std::atomic<void (*)()> g_load_end_hook{nullptr};

struct HandOver {
  FirstLoadSteps steps;
  QElapsedTimer since_load;
  qint64 painted_ms = -1;
  bool delay_over = false;
  bool painted = false;
  bool done = false;
};

// The hand-over under way (GUI thread only): the show's bound from the
// window's creation may force it.
std::weak_ptr<HandOver> g_hand_over;
// Moves on with each reset for tests: a bound of an earlier run does nothing.
std::atomic<int> g_run{0};

// Benches run in test mode for its debugging port, but without the developer
// tools' window, whose page would take processor time while they measure.
bool DevToolsHeldBack() {
  const char* value = std::getenv("QM_TEST_NO_DEVTOOLS");
  return value && *value && std::strcmp(value, "0") != 0;
}

// Runs the steps once both waits are over, or when `force`.
void RunHandOver(const std::shared_ptr<HandOver>& h, bool force) {
  if (h->done || !(force || (h->delay_over && h->painted))) return;
  h->done = true;
  runtime::LogPrintf("main window shown %lld ms after the first load (first picture: %lld ms)",
                     static_cast<long long>(h->since_load.elapsed()), static_cast<long long>(h->painted_ms));
  FirstLoadSteps& s = h->steps;
  if (s.stop_animation) s.stop_animation();
  if (s.show_main_windows) s.show_main_windows();
  if (runtime::GetLaunchState().test_mode && s.show_dev_tools && !DevToolsHeldBack()) s.show_dev_tools();
  g_first_load_done.store(true);
}

}  // namespace

void OnFirstLoadEnd(FirstLoadSteps steps) {
  if (g_started.exchange(true)) return;
  if (auto hook = g_load_end_hook.load()) hook();
  const runtime::LaunchState& state = runtime::GetLaunchState();
  int delay_ms = 1500 + (state.test_startup_animation ? 10000 : 0);
  auto shared = std::make_shared<HandOver>();
  g_hand_over = shared;
  shared->since_load.start();
  shared->steps = std::move(steps);
  shared->painted = !shared->steps.paint_unseen;
  QObject* app = QCoreApplication::instance();
  // Precise timers: a coarse one may fire up to 5 % early, and the show
  // waits at least its delay after the load.
  QTimer::singleShot(delay_ms, Qt::PreciseTimer, app, [shared] {
    shared->delay_over = true;
    RunHandOver(shared, false);
  });
  QTimer::singleShot(delay_ms + kFirstPictureBoundMs, Qt::PreciseTimer, app, [shared] { RunHandOver(shared, true); });
  if (shared->steps.paint_unseen) {
    shared->steps.paint_unseen([shared] {
      if (shared->painted_ms < 0) shared->painted_ms = shared->since_load.elapsed();
      shared->painted = true;
      RunHandOver(shared, false);
    });
  }
}

void BoundFirstShow(std::function<FirstLoadSteps()> steps, int bound_ms) {
  QTimer::singleShot(bound_ms, QCoreApplication::instance(), [steps = std::move(steps), bound_ms, run = g_run.load()] {
    if (g_first_load_done.load() || run != g_run.load()) return;
    if (!g_started.load()) {
      runtime::LogPrintf("no load has ended %d ms after the main window was made: it shows all the same", bound_ms);
      OnFirstLoadEnd(steps());
    }
    if (auto h = g_hand_over.lock()) RunHandOver(h, true);
  });
}

void SetFirstLoadEndHook(void (*hook)()) { g_load_end_hook.store(hook); }

int FirstShowBoundMs() {
  return kShowBoundFromWindowMs + (runtime::GetLaunchState().test_startup_animation ? 10000 : 0);
}

bool FirstLoadHandOverStarted() { return g_started.load(); }

void ResetFirstLoadForTesting() {
  ++g_run;
  g_hand_over.reset();
  g_started.store(false);
  g_first_load_done.store(false);
}

}  // namespace qm::browser
