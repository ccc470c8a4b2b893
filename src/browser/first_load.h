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
};

// Called by the load handler on the GUI thread whenever a load ends; acts on
// the first call only. 1500 ms later (11500 ms with
// "test-startup-animation") it stops the splash, shows the main windows,
// opens the developer tools in test mode and sets g_first_load_done. The
// wait is a timer: the GUI thread keeps handling events meanwhile.
void OnFirstLoadEnd(FirstLoadSteps steps);

// Whether the hand-over has been started (it acts once per process).
bool FirstLoadHandOverStarted();

}  // namespace qm::browser
