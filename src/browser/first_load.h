// The first-load hand-over: the first time any frame of any browser has
// finished loading, the splash gives way to the main window.
#pragma once

#include <atomic>
#include <functional>

namespace qm::browser {

// Set once the hand-over below has run.
extern std::atomic<bool> g_first_load_done;

struct FirstLoadSteps {
  std::function<void()> stop_animation;     // the splash's StopAnimation
  std::function<void()> show_main_windows;  // ShowMainWindows of the main window
  std::function<void()> show_dev_tools;     // developer tools for the browser that loaded (test mode)
  // Has the page painted at the window's full size while nothing is on the
  // screen yet, and calls its argument once the page's first picture after
  // the load is there (empty: the window shows without waiting for it).
  std::function<void(std::function<void()> painted)> paint_unseen;
};

// Called by the load handler on the GUI thread whenever a load ends; acts on
// the first call only. At once the page starts to paint out of sight; 1500 ms
// later (11500 ms with "test-startup-animation"), or once its first picture
// is painted when that comes later, it stops the splash, shows the main
// windows, opens the developer tools in test mode (unless the environment
// has QM_TEST_NO_DEVTOOLS=1, as the benches do) and sets
// g_first_load_done. A page that paints nothing is shown all the same
// kFirstPictureBoundMs after that. The waits are timers: the GUI thread keeps
// handling events meanwhile.
void OnFirstLoadEnd(FirstLoadSteps steps);

// Called once, on the GUI thread, as the hand-over starts (the first load's
// end): the start-up work that waits for the page to load goes then.
void SetFirstLoadEndHook(void (*hook)());

// How long the show waits for the first picture after its own delay.
constexpr int kFirstPictureBoundMs = 4000;

// How long after the main window's creation it shows at the latest: a start
// page that never finishes loading (a script that never returns, a server
// that never answers) would otherwise keep the launcher invisible, the
// splash alone on the screen.
constexpr int kShowBoundFromWindowMs = 15000;

// The bound above for this launch (10000 ms more with
// "test-startup-animation", whose show comes that much later).
int FirstShowBoundMs();

// Called once the main window is made: `bound_ms` later, when the window is
// not shown yet, the hand-over runs at once (started with `steps()` when no
// load has ended), whatever the load and the first picture.
void BoundFirstShow(std::function<FirstLoadSteps()> steps, int bound_ms);

// Whether the hand-over has been started (it acts once per process).
bool FirstLoadHandOverStarted();
// Lets the next load end start the hand-over again (tests only).
void ResetFirstLoadForTesting();

}  // namespace qm::browser
