/*
 * Runs main-window work on the GUI thread and keeps a flag of whether the last window state change
 * left the window minimised. The taskbar helpers move the window between the Qt::Tool and
 * Qt::Window types, and the text helpers turn GBK into UTF-16 cut to a length.
 */
#include "windows/window_exports.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <atomic>

#include "browser/browser_client.h"
#include "engine/gui_thread.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "windows/exports_window.h"
#include "windows/frame.h"
#include "windows/layered_main.h"
#include "windows/layered_picture.h"

namespace qm::windows {

// MinimiseWatcher writes this on every WindowStateChange, whatever caused it; it is atomic so
// threads other than the GUI thread can read it.
std::atomic<bool> g_minimised_by_command{false};

namespace {

class MinimiseWatcher : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange)
      if (auto* w = qobject_cast<QWidget*>(watched)) g_minimised_by_command.store(w->isMinimized());
    // Returning false passes every event on to the window; the watcher only records.
    return false;
  }
};

// The masked type is compared with Qt::Tool as a whole, because Tool's bits overlap other types
// such as Window, so a plain bit test would match normal windows too.
bool IsToolWindow(const QWidget* w) { return (w->windowFlags() & Qt::WindowType_Mask) == Qt::Tool; }

}  // namespace

void OnMainWindow(const std::function<void(QWidget*)>& fn) {
  engine::RunOnGuiThread([&] {
    if (QWidget* w = MainWindow()) fn(w);
  });
}

void TrackMainWindow(QWidget* window) {
  // The watcher is the window's child, so Qt deletes it with the window.
  if (window) window->installEventFilter(new MinimiseWatcher(window));
}

QString BalloonText(std::string_view gbk) { return CutUtf16(platform::cp::GbkToUtf16(gbk), 255); }

QString CutUtf16(std::u16string text, int units) {
  // A negative `units` is clamped to 0, which gives an empty string.
  text.resize(platform::cp::Utf16CutLength(text, static_cast<size_t>(std::max(units, 0))));
  return QString::fromStdU16String(text);
}

void HideFromTaskbar() {
  SendDeactivateEvent();
  OnMainWindow([](QWidget* w) {
    w->hide();
    w->setWindowFlag(Qt::Tool, true);  // no taskbar button
    w->hide();
    if (QWidget* companion = InvisibleWindow()) companion->hide();
  });
}

void ShowInTaskbar() {
  SendActivateEvent();
  OnMainWindow([](QWidget* w) {
    w->hide();
    // Only the type bits change, so the window's other flags stay; Qt hides a window whose flags
    // change, so it has to be shown again.
    w->setWindowFlags((w->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    w->showNormal();
    if (QWidget* companion = InvisibleWindow()) companion->showNormal();
  });
}

bool IsHiddenFromTaskbar() {
  bool hidden = false;
  // Stays false when there is no main window.
  OnMainWindow([&](QWidget* w) { hidden = IsToolWindow(w); });
  return hidden;
}

}  // namespace qm::windows
