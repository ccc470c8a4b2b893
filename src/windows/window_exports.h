// The main window's side of the window exports.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

class QWidget;

namespace qm::windows {

// Follows the main window's minimise commands (whether the last state
// change made it minimised); call once when the main window is made. GUI
// thread.
void TrackMainWindow(QWidget* window);
// Whether the main window was last made minimised (by a command or the user).
extern std::atomic<bool> g_minimised_by_command;
// Runs fn with the main window on the GUI thread (nothing without one).
void OnMainWindow(const std::function<void(QWidget*)>& fn);

// UTF-16 text cut to at most `units` code units without splitting a
// surrogate pair.
QString CutUtf16(std::u16string text, int units);
// The balloon's text: GBK as UTF-16, cut to the balloon's 255 units.
QString BalloonText(std::string_view gbk);

// The main window leaves the taskbar (hidden, a tool window without a
// button, its companion hidden) after the pages hear of the deactivation;
// ShowInTaskbar brings it back as a normal window.
void HideFromTaskbar();
void ShowInTaskbar();
// Whether the main window is out of the taskbar (a tool window).
bool IsHiddenFromTaskbar();

}  // namespace qm::windows
