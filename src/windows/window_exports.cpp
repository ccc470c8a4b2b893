#include "windows/window_exports.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <atomic>

#include "browser/browser_client.h"
#include "browser/first_load.h"
#include "engine/gui_thread.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "windows/exports_window.h"
#include "windows/frame.h"
#include "windows/layered_main.h"
#include "windows/layered_picture.h"

namespace qm::windows {

namespace {

std::atomic<bool> g_minimised_by_command{false};

class MinimiseWatcher : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange)
      if (auto* w = qobject_cast<QWidget*>(watched)) g_minimised_by_command.store(w->isMinimized());
    return false;
  }
};

// Runs fn with the main window on the GUI thread (nothing without one).
void OnMainWindow(const std::function<void(QWidget*)>& fn) {
  engine::RunOnGuiThread([&] {
    if (QWidget* w = MainWindow()) fn(w);
  });
}

bool IsToolWindow(const QWidget* w) { return (w->windowFlags() & Qt::WindowType_Mask) == Qt::Tool; }

}  // namespace

void TrackMainWindow(QWidget* window) {
  if (window) window->installEventFilter(new MinimiseWatcher(window));
}

QString BalloonText(std::string_view gbk) { return CutUtf16(platform::cp::GbkToUtf16(gbk), 255); }

QString CutUtf16(std::u16string text, int units) {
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
    w->setWindowFlags((w->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    w->showNormal();
    if (QWidget* companion = InvisibleWindow()) companion->showNormal();
  });
}

bool IsHiddenFromTaskbar() {
  bool hidden = false;
  OnMainWindow([&](QWidget* w) { hidden = IsToolWindow(w); });
  return hidden;
}

}  // namespace qm::windows

using qm::windows::OnMainWindow;

void qm_minimize_window(void) {
  qm::runtime::ExportBarrier([&] {
    qm::windows::SendDeactivateEvent();
    OnMainWindow([](QWidget* w) {
      qm::windows::g_minimised_by_command.store(true);
      w->showMinimized();
    });
  });
}

void qm_maximize_window(void) {
  qm::runtime::ExportBarrier([&] {
    OnMainWindow([](QWidget* w) {
      qm::windows::g_minimised_by_command.store(false);
      w->showMaximized();
    });
  });
}

void qm_restore_window(void) {
  qm::runtime::ExportBarrier([&] {
    // Before the main window's first show it is parked out of sight behind
    // the splash: restoring it is that show, at once.
    bool first = false;
    OnMainWindow([&first](QWidget*) { first = qm::browser::ShowFirstNow(); });
    if (first) return;
    qm::windows::SendActivateEvent();
    OnMainWindow([](QWidget* w) {
      qm::windows::g_minimised_by_command.store(false);
      w->showNormal();
    });
  });
}

bool qm_is_iconic(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    bool iconic = false;
    OnMainWindow([&](QWidget* w) { iconic = w->isMinimized(); });
    return iconic;
  });
}

void qm_move_cef_window(int32_t deltaX, int32_t deltaY) {
  qm::runtime::ExportBarrier(
      [&] { qm::engine::RunOnGuiThread([&] { qm::windows::MoveMainWindowBy(deltaX, deltaY); }); });
}

void qm_resize_window(int32_t x, int32_t y) {
  qm::runtime::ExportBarrier([&] {
    OnMainWindow([&](QWidget* w) {
      const QSize size = qm::windows::ScreenBoundSize(x, y);
      w->resize(size);
      qm::windows::DrawBackgroundAt(size.width(), size.height());
    });
  });
}

void qm_set_drag_height(int32_t height) {
  qm::runtime::ExportBarrier([&] { qm::browser::g_drag_height.store(height); });
}

void qm_taskbar_hide(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::HideFromTaskbar(); });
}

void qm_taskbar_show(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::ShowInTaskbar(); });
}

bool qm_taskbar_ishidden(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::windows::IsHiddenFromTaskbar(); });
}

bool qm_show_notificationicon_info(const char* info) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!qm::windows::IsHiddenFromTaskbar() && !qm::windows::g_minimised_by_command.load()) return false;
    QString text = qm::windows::BalloonText(info ? info : "");
    OnMainWindow([&](QWidget* w) {
      qm::windows::ShowTrayBalloon(text);
      QApplication::alert(w, 0);
    });
    return true;
  });
}
