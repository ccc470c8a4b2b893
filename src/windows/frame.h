// The launcher's default main window: a frameless window of the class
// "Quill Marsh" that hosts the browser, its tray icon and menu, the window
// page events, the second-launch handling and the quit.
//
// Everything here runs on the GUI thread except OnLaunchAgain (the message
// channel's thread) and the exports (script workers).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;
class QIcon;
class QMenu;
class QString;
class QSize;

namespace qm::windows {

// Creates the browser (and the script host) inside the given window.
using BrowserCreationCallback = void (*)(QWidget* window);

// Creates the hidden frame of width x height centred on the primary screen,
// calls `callback` with it (the browser and the script workers come up
// there), then adds the tray icon. Returns 0: making a Qt widget has no
// failure to report (the native window comes later, when it is shown), so
// there is no creation-failure box here.
int CreateFrameWindow(BrowserCreationCallback callback, int32_t width, int32_t height);

// The main window (the frame), or null; GUI thread.
QWidget* MainWindow();
// The window that hosts the browser (the frame itself).
QWidget* BrowserParentWindow();

// The companion window of the layered main window, or null.
QWidget* InvisibleWindow();
// The layered main window takes the frame's place: the windows it made
// become the main window, the browser host and the companion (GUI thread).
void AdoptMainWindows(QWidget* main, QWidget* browser_parent, QWidget* invisible);
// The tray icon's picture: the application's icon, else the launcher's mark.
QIcon TrayIconPicture();
// The tray icon of the main window in use (one record serves either form).
void AddMainTrayIcon(QWidget* window);
// The main window went away (the layered window closed): its tray icon goes
// and the message loop ends.
void OnMainWindowDestroyed();
// Whether closing the window quits (else it only tells the pages), and
// whether the end of the desktop session sends the final gather.
extern std::atomic<bool> g_allow_quit;
extern std::atomic<bool> g_allow_logoff_upload;

// First show, after the first page load: from the screen centre at 0 x 0,
// growing to full size in 30 ticks of 10 ms. A step that comes late takes
// the ticks it missed, so the window is at full size 300 ms after the show
// however long each resize takes to draw. On a desktop without a
// compositing manager (WindowShadow::DesktopHasComposition) the window shows
// at its full size at once.
void ShowMainWindows();
// Before the first show: the frame is shown beyond every screen, so its page
// paints at full size before it is seen; false where that is not done (the
// layered main window, a window already shown).
bool PaintMainWindowsUnseen();
// Moves the main window by (dx, dy) (the page's drag strip).
void MoveMainWindowBy(int dx, int dy);

// Shows `text` as a balloon of the frame's tray icon (no title, no icon).
// GUI thread.
bool ShowTrayBalloon(const QString& text);

// Window page events (dropped without a script host).
void SendActivateEvent();
void SendDeactivateEvent();
void SendCloseEvent();

// The session is ending (logoff or shutdown; on this system the session's
// SIGTERM or SIGHUP as well): with the logoff upload allowed, records
// "LogoffQuit=1" and runs the normal quit, returning true; otherwise does
// nothing and returns false (the caller ends the program its default way).
// GUI thread.
bool OnSessionEnd();

// The launch-again handler of the message channel (its thread; never waits
// on the GUI thread itself).
void OnLaunchAgain();

// The tray icon of the frame: added at creation, removed at most once by the
// normal quit and once more (harmlessly) when the loop ends.
void RemoveTrayIconOnce();
// The tray menu's command, as if chosen (ids 10 quit, 15 error report, 17
// switch account, 11 preferences; others nothing).
void OnTrayMenuCommand(int id);
// A click on the tray icon (left button): raises the window.
void OnTrayActivated();

// What start-up hands the frame code from the other windows (shadow,
// overlays, taskbar exports, the layered window's size); all optional.
struct FrameHooks {
  std::function<void(QWidget*)> attach_shadow;  // the window shadow, at the frame's creation
  std::function<void()> stop_overlays;          // stop the overlay animation, close logo and picture overlays
  std::function<void(int, int)> move_overlays;  // the frame moved to (x, y)
  std::function<void()> show_overlays;          // the frame is being shown
  std::function<void(bool)> app_activation;     // the application became active (true) or not
  std::function<bool()> taskbar_is_hidden;
  std::function<void()> taskbar_show;
  std::function<void()> taskbar_hide;
  std::function<void()> raise_overlays;  // after the main window was raised (owned windows stay above it)
  std::function<QSize()> full_size;      // the main window's full size (the layered picture's); empty: the frame's
};
void SetFrameHooks(const FrameHooks& hooks);

// Test seams.
struct FrameTestState {
  int tray_added = 0;
  int tray_removed = 0;       // removals of a present icon
  int loop_end_requests = 0;  // ends of the message loop asked for
  int kill_7z_calls = 0;
  int balloons = 0;             // balloons asked for
  std::string last_balloon;     // UTF-8
  std::vector<int> grow_ticks;  // per step of the grow-in: the 10 ms ticks it has reached
};
FrameTestState FrameStateForTesting();
// Replaces the end of the message loop (tests count it instead).
void SetEndLoopForTesting(std::function<void()> end_loop);
// The grow-in's clock (milliseconds since the first show); empty: the real one.
void SetGrowInClockForTesting(std::function<int64_t()> clock);
// Forgets the frame and resets every flag (tests).
void ResetFrameForTesting();

// Quits: stops the overlays; `force` stops the worker set and closes at
// once. Otherwise (once only) writes the quit marker, hides the taskbar
// entry and the tray icon, sends the last gather lines (bounded), stops the
// worker set, ends a running 7z.exe and closes.
void QuitApplication(bool force);

}  // namespace qm::windows
