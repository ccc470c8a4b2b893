/*
 * Keeps the three overlays (animation, logo, picture) in a slot array indexed by Kind and runs all
 * their work on the GUI thread. Each public entry point passes a lambda to engine::RunOnGuiThread.
 * StartOverlayAnimation either redraws a running overlay in place or goes through
 * StartAnimationWindow. That path shows the first frame after the delay and starts the 50 ms
 * timer, whose AnimationTick walks the segment list and closes the overlay at its end. ShowStill
 * places the logo and the picture relative to the browser host. While g_overlays_follow is set,
 * MoveOverlays keeps all three following the main window.
 */
#include "windows/overlays.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <climits>
#include <memory>

#include "engine/gui_thread.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "windows/exports_window.h"
#include "windows/frame.h"

namespace qm::windows {

namespace {

constexpr int kAnimationTimerMs = 50;

// One overlay. `running` stands for the overlay's window thread: set when
// the overlay is started, cleared when its window goes (or was never made).
struct OverlayRecord {
  // QPointer becomes null when the window is deleted, so checks of `window` notice a window
  // destroyed anywhere.
  QPointer<LayeredPictureWindow> window;
  // x and y are offsets from the main window (animation) or the browser host (logo, picture). For
  // a centred animation they are overwritten with the absolute centred position.
  int x = 0;
  int y = 0;
  std::string path;
  QString class_name;
  bool running = false;
};

enum Kind { kAnimation, kLogo, kPicture };

// All of it is GUI-thread state.
std::unique_ptr<OverlayRecord> g_overlay[3];
bool g_overlays_follow = false;
std::vector<AnimationSegment> g_segments;
// g_ai points into g_segments, so the vector must not change while it is set; FreeSegments clears
// both together.
AnimationSegment* g_ai = nullptr;
// Counts the segments left, including the current one.
int g_remaining = 0;
int g_delay_ms = 0;
// Created on first use and never deleted here; stopping it is how the animation pauses.
QTimer* g_timer = nullptr;  // timer 102 of the animation overlay

const char* ClassName(Kind kind) {
  switch (kind) {
    case kAnimation:
      return "Quill Marsh Animation New";
    case kLogo:
      return "Quill Marsh Logo";
    default:
      return "Quill Marsh Pic";
  }
}

QWidget* HostWindow() { return BrowserParentWindow(); }

QRect MainRect() {
  QWidget* main = MainWindow();
  return main ? main->geometry() : QRect();
}

// The browser host's rectangle on the screen.
QRect HostRect() {
  QWidget* host = HostWindow();
  if (!host) return {};
  return QRect(host->mapToGlobal(QPoint(0, 0)), host->size());
}

bool HostVisible() {
  QWidget* host = HostWindow();
  return host && host->isVisible();
}

void ActivateMain() {
  if (QWidget* main = MainWindow()) {
    main->activateWindow();
    // Owned windows stay above their owner.
    RaiseOverlays();
  }
}

// The window is gone: its timer stops, its record is released.
void CloseOverlay(Kind kind) {
  // Taking the record out first empties the slot, so the delayed first-frame lambda and
  // AnimationTick find nothing once the window is gone.
  std::unique_ptr<OverlayRecord> record = std::move(g_overlay[kind]);
  if (kind == kAnimation && g_timer) g_timer->stop();
  if (record && record->window) {
    record->window->hide();
    // Deleting the window also drops any single-shot timer that uses it as context.
    delete record->window.data();
  }
}

void FreeSegments() {
  g_ai = nullptr;
  g_remaining = 0;
  g_segments.clear();
}

LayeredPictureWindow* MakeOverlayWindow(Kind kind, QWidget* owner, QPoint at, QSize size) {
  QString name = QString::fromUtf8(ClassName(kind));
  // Parenting to owner->window() keeps the overlay a top-level tool window even when the owner is
  // the browser host's child window.
  auto* w = new LayeredPictureWindow(name, owner ? owner->window() : nullptr, Qt::Tool);
  w->setWindowTitle(name);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setGeometry(QRect(at, size));
  return w;
}

// The animation tick: the splash's rule, except that the end closes the
// overlay and the next segment keeps the window where it is.
void AnimationTick() {
  OverlayRecord* record = g_overlay[kAnimation].get();
  if (!record || !record->window) return;
  // The atomic stop flag set by StopOverlayAnimation ends the animation at the next tick.
  if (!g_ai || g_ai->stop.load()) {
    CloseOverlay(kAnimation);
    FreeSegments();
    return;
  }
  std::unique_ptr<QImage> frame = g_ai->NextFrame();
  if (!frame) {
    // With two segments, the first running out takes g_remaining from 2 to 1 and moves to segment
    // 1. The second running out takes it to 0, and the overlay closes.
    if (--g_remaining > 0) {
      size_t index = static_cast<size_t>(g_ai - g_segments.data()) + 1;
      g_ai = index < g_segments.size() ? &g_segments[index] : nullptr;
      if (g_ai) frame = g_ai->NextFrame();
    }
    if (!frame) {
      CloseOverlay(kAnimation);
      FreeSegments();
      return;
    }
  }
  // The window takes each frame's size at its current top-left.
  DrawLayeredImage(record->window, frame.get(), frame->width(), frame->height());
}

QTimer* AnimationTimer() {
  if (!g_timer) {
    g_timer = new QTimer;
    g_timer->setInterval(kAnimationTimerMs);
    QObject::connect(g_timer, &QTimer::timeout, [] { AnimationTick(); });
  }
  return g_timer;
}

void StartAnimationWindow() {
  OverlayRecord* record = g_overlay[kAnimation].get();
  record->class_name = QString::fromUtf8(ClassName(kAnimation));
  record->running = true;
  // The first frame is consumed here, so the first tick draws the second.
  std::unique_ptr<QImage> first = g_ai ? g_ai->NextFrame() : nullptr;
  if (!first) {
    FreeSegments();
    record->running = false;
    return;
  }
  if (!record->window) {
    QRect rect = MainRect();
    // Without a browser host, or with x at INT_MIN, the centred point is already absolute, so the
    // empty rect adds no main-window origin.
    if (!HostWindow() || record->x == INT_MIN) {
      QPoint centred = CentredOnScreen(first->width(), first->height());
      record->x = centred.x();
      record->y = centred.y();
      rect = QRect();
    }
    record->window = MakeOverlayWindow(kAnimation, MainWindow(),
                                       QPoint(rect.left() + record->x, rect.top() + record->y), first->size());
  }
  // A hidden host leaves the overlay hidden until ShowOverlays.
  if (HostVisible()) record->window->show();
  // The first frame after the delay, then one every tick.
  auto image = std::make_shared<QImage>(*first);
  // With the window as context, the lambda never runs if the overlay is deleted during the delay.
  QTimer::singleShot(g_delay_ms, record->window.data(), [image] {
    OverlayRecord* r = g_overlay[kAnimation].get();
    if (!r || !r->window) return;
    // The first tick comes one interval (50 ms) after this frame is drawn.
    AnimationTimer()->start();
    DrawLayeredImage(r->window, image.get(), image->width(), image->height());
    if (MainWindow())
      ActivateMain();
    else {
      r->window->raise();
      r->window->activateWindow();
    }
  });
}

void ShowStill(Kind kind, int x, int y, const std::string& file) {
  auto& slot = g_overlay[kind];
  if (!slot) slot = std::make_unique<OverlayRecord>();
  OverlayRecord* record = slot.get();
  record->x = x;
  record->y = y;
  record->path = file;
  g_overlays_follow = true;
  std::unique_ptr<QImage> picture = LoadFrame(file);
  QRect host = HostRect();
  // The logo's bottom-left sits at x, y: a 100 x 40 logo at 10, 200 on a host at 50, 60 gets
  // top-left 60, 220. The picture sits 20 pixels up and left of x, y.
  auto place = [&](QSize size) {
    return kind == kLogo ? QPoint(host.left() + x, host.top() + y - size.height())
                         : QPoint(host.left() + x - 20, host.top() + y - 20);
  };
  // An overlay already shown is moved and redrawn in place; a file that fails to load closes it.
  if (record->running && record->window) {
    if (!picture) {
      CloseOverlay(kind);
      return;
    }
    record->window->setGeometry(QRect(place(picture->size()), picture->size()));
    DrawLayeredImage(record->window, picture.get(), picture->width(), picture->height());
    record->window->show();
    ActivateMain();
    return;
  }
  record->class_name = QString::fromUtf8(ClassName(kind));
  record->running = true;
  // A failed load leaves the record in its slot with no window and not running.
  if (!picture) {
    record->running = false;
    return;
  }
  if (!record->window) {
    QWidget* owner = kind == kLogo ? HostWindow() : MainWindow();
    record->window = MakeOverlayWindow(kind, owner, place(picture->size()), picture->size());
  }
  // With input transparency the clicks reach the windows beneath the overlay.
  record->window->setEnabled(false);
  record->window->setAttribute(Qt::WA_TransparentForMouseEvents);
  record->window->setWindowFlag(Qt::WindowTransparentForInput, true);
  if (HostVisible()) record->window->show();
  DrawLayeredImage(record->window, picture.get(), picture->width(), picture->height());
  if (MainWindow()) ActivateMain();
}

}  // namespace

void StartOverlayAnimation(int x, int y, int delay_ms, std::vector<AnimationSegment> segments) {
  // The reference capture of `segments` relies on RunOnGuiThread returning only after the lambda
  // has run.
  engine::RunOnGuiThread([&] {
    FreeSegments();
    auto& slot = g_overlay[kAnimation];
    if (!slot) slot = std::make_unique<OverlayRecord>();
    g_segments = std::move(segments);
    // Each segment's cursor and stop flag are reset, so segments played before start again from
    // their first frame.
    for (AnimationSegment& seg : g_segments) {
      seg.next = seg.first;
      seg.stop.store(false);
    }
    g_ai = g_segments.empty() ? nullptr : g_segments.data();
    g_remaining = static_cast<int>(g_segments.size());
    slot->x = x;
    slot->y = y;
    g_delay_ms = delay_ms < 0 ? 0 : delay_ms;
    // The flag is shared, so centring one animation stops the logo and the picture from following
    // too.
    g_overlays_follow = x != INT_MIN;
    if (slot->running && slot->window) {
      std::unique_ptr<QImage> frame = g_ai ? g_ai->NextFrame() : nullptr;
      if (!frame) {
        FreeSegments();
        CloseOverlay(kAnimation);
        return;
      }
      QRect main = MainRect();
      // A replacement is placed afresh: centred for INT_MIN, otherwise at the main window's
      // top-left plus x, y.
      QPoint at =
          x == INT_MIN ? CentredOnScreen(frame->width(), frame->height()) : QPoint(main.left() + x, main.top() + y);
      slot->window->setGeometry(QRect(at, frame->size()));
      DrawLayeredImage(slot->window, frame.get(), frame->width(), frame->height());
      slot->window->show();
      ActivateMain();
      return;
    }
    StartAnimationWindow();
  });
}

void StopOverlayAnimation() {
  engine::RunOnGuiThread([] {
    if (!g_overlay[kAnimation]) return;
    if (!g_ai) {
      runtime::LogPrintf("in StopAnimation(), s_ai == NULL!");
      return;
    }
    // Only the flag is set, and the next tick closes the window. A paused timer therefore leaves
    // the overlay open until it is continued.
    g_ai->stop.store(true);
  });
}

void ShowLogoOverlay(int x, int y, const std::string& file) {
  engine::RunOnGuiThread([&] { ShowStill(kLogo, x, y, file); });
}

void ShowPictureOverlay(int x, int y, const std::string& file) {
  engine::RunOnGuiThread([&] { ShowStill(kPicture, x, y, file); });
}

void ShowOverlays() {
  for (auto& record : g_overlay)
    if (record && record->window) {
      record->window->show();
      record->window->update();
    }
}

void RaiseOverlays() {
  for (auto& record : g_overlay)
    if (record && record->window && record->window->isVisible()) record->window->raise();
}

// left, top is the origin the caller passes. Each overlay keeps its own rule: the logo's bottom at
// y, the picture 20 pixels up and left.
void MoveOverlays(int left, int top) {
  if (!g_overlays_follow) return;
  if (auto& a = g_overlay[kAnimation]; a && a->window) a->window->move(left + a->x, top + a->y);
  if (auto& l = g_overlay[kLogo]; l && l->window) l->window->move(left + l->x, top + l->y - l->window->height());
  if (auto& p = g_overlay[kPicture]; p && p->window) p->window->move(left + p->x - 20, top + p->y - 20);
}

void PauseOverlayAnimation() {
  engine::RunOnGuiThread([] {
    // A picture overlay's record, even one without a window, keeps the animation from pausing.
    if (g_overlay[kPicture]) return;
    if (g_timer) g_timer->stop();
  });
}

void ContinueOverlayAnimation() {
  engine::RunOnGuiThread([] {
    // AnimationTimer creates the timer if none exists yet.
    if (g_overlay[kAnimation] && g_overlay[kAnimation]->window) AnimationTimer()->start();
  });
}

void CloseLogoOverlay() {
  engine::RunOnGuiThread([] { CloseOverlay(kLogo); });
}

void ClosePictureOverlay() {
  engine::RunOnGuiThread([] { CloseOverlay(kPicture); });
}

void CloseOverlaysForQuit() {
  StopOverlayAnimation();
  CloseLogoOverlay();
  ClosePictureOverlay();
}

QWidget* AnimationOverlayWindow() { return g_overlay[kAnimation] ? g_overlay[kAnimation]->window.data() : nullptr; }
QWidget* LogoOverlayWindow() { return g_overlay[kLogo] ? g_overlay[kLogo]->window.data() : nullptr; }
QWidget* PictureOverlayWindow() { return g_overlay[kPicture] ? g_overlay[kPicture]->window.data() : nullptr; }
bool OverlayAnimationTimerActive() { return g_timer && g_timer->isActive(); }

void ResetOverlaysForTesting() {
  engine::RunOnGuiThread([] {
    // CloseOverlay(kAnimation) stops the timer before FreeSegments drops the segments the tick
    // reads.
    for (Kind k : {kAnimation, kLogo, kPicture}) CloseOverlay(k);
    FreeSegments();
    g_overlays_follow = false;
  });
}

}  // namespace qm::windows

// Exports.
