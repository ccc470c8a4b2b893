// The exports declared in exports_window.h: each one call of the export barrier
// around the subsystem's own functions.
#include <QApplication>

#include "browser/browser_client.h"
#include "browser/first_load.h"
#include "engine/gui_thread.h"
#include "runtime/export_guard.h"
#include "windows/exports_window.h"
#include "windows/layered_main.h"
#include "windows/overlays.h"
#include "windows/window_exports.h"

using qm::windows::OnMainWindow;

void qm_set_window(const char* pic, int32_t width, int32_t height, int32_t cefX, int32_t cefY, int32_t cefWidth,
                   int32_t cefHeight) {
  // A null pic is passed on as an empty path; qm_change_picture, qm_show_logo and qm_show_pic
  // treat null the same way.
  qm::runtime::ExportBarrier(
      [&] { qm::windows::SetWindowPicture(pic ? pic : "", width, height, cefX, cefY, cefWidth, cefHeight); });
}

void qm_change_picture(const char* picPath, int32_t offsetX, int32_t offsetY) {
  qm::runtime::ExportBarrier([&] { qm::windows::ChangePictureLater(picPath ? picPath : "", offsetX, offsetY); });
}

bool qm_change_icon_from_exe(const char* exe_path) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // A null path answers false without looking for an icon.
    if (!exe_path) return false;
    return qm::windows::SetIconFromProgram(exe_path);
  });
}

void qm_play_animation(int32_t x, int32_t y, int32_t delay, const char* fileFormat, int32_t beginFrame,
                       int32_t endFrame, bool repeat) {
  qm::runtime::ExportBarrier([&] {
    std::vector<qm::windows::AnimationSegment> segments;
    // A single segment is built from the arguments; a null fileFormat becomes an empty pattern,
    // which holds no conversion, so FormatFramePath gives no path for it.
    segments.emplace_back(fileFormat ? fileFormat : "", beginFrame, endFrame, repeat);
    qm::windows::StartOverlayAnimation(x, y, delay, std::move(segments));
  });
}

void qm_stop_animation(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::StopOverlayAnimation(); });
}

void qm_pause_animation(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::PauseOverlayAnimation(); });
}

void qm_continue_animation(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::ContinueOverlayAnimation(); });
}

void qm_show_logo(int32_t x, int32_t y, const char* file) {
  qm::runtime::ExportBarrier([&] { qm::windows::ShowLogoOverlay(x, y, file ? file : ""); });
}

void qm_close_logo(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::CloseLogoOverlay(); });
}

void qm_show_pic(int32_t x, int32_t y, const char* file) {
  qm::runtime::ExportBarrier([&] { qm::windows::ShowPictureOverlay(x, y, file ? file : ""); });
}

void qm_close_pic(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::ClosePictureOverlay(); });
}

void qm_minimize_window(void) {
  qm::runtime::ExportBarrier([&] {
    // The pages hear of the deactivation before the window is minimised.
    qm::windows::SendDeactivateEvent();
    OnMainWindow([](QWidget* w) {
      // Set before minimising: qm_show_notificationicon_info allows a balloon while this flag is
      // set.
      qm::windows::g_minimised_by_command.store(true);
      w->showMinimized();
    });
  });
}

void qm_maximize_window(void) {
  qm::runtime::ExportBarrier([&] {
    OnMainWindow([](QWidget* w) {
      // Cleared, since a maximised window no longer counts as minimised by command for the
      // balloon.
      qm::windows::g_minimised_by_command.store(false);
      w->showMaximized();
    });
  });
}

void qm_restore_window(void) {
  qm::runtime::ExportBarrier([&] {
    // The pages hear of the activation even when the call turns out to be the first show.
    qm::windows::SendActivateEvent();
    // Before the main window's first show it is parked out of sight behind
    // the splash: restoring it is that show, at once.
    bool first = false;
    // first is written inside the callback; when this was the first show, showNormal below is
    // skipped.
    OnMainWindow([&first](QWidget*) { first = qm::browser::ShowFirstNow(); });
    if (first) return;
    OnMainWindow([](QWidget* w) {
      qm::windows::g_minimised_by_command.store(false);
      w->showNormal();
    });
  });
}

bool qm_is_iconic(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // Stays false when the callback does not run, as with no main window.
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
      // The requested size is first bound to the screen, and the background is then redrawn at the
      // size actually set.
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
    // A window on show gets no balloon: false unless it is hidden from the taskbar or was
    // minimised by qm_minimize_window.
    if (!qm::windows::IsHiddenFromTaskbar() && !qm::windows::g_minimised_by_command.load()) return false;
    QString text = qm::windows::BalloonText(info ? info : "");
    OnMainWindow([&](QWidget* w) {
      qm::windows::ShowTrayBalloon(text);
      // An alert of 0 ms makes Qt flag the window until it is activated.
      QApplication::alert(w, 0);
    });
    return true;
  });
}
