// The soft drop shadow around the frame window: a separate, click-through,
// per-pixel-alpha window of the class "VorrelShadowWnd", placed behind and
// around its owner. It follows the owner's outline (its mask, a rectangle
// without one), is rebuilt when the owner grows (at the next paint) or
// shrinks (at once), moves with the owner, and hides while the owner is
// hidden, minimised or maximised.
//
// Where the desktop cannot show alpha (an X server without a compositing
// manager) no shadow window is shown and the owner works as without one.
// Everything runs on the GUI thread.
//
// The shadow holds no full-size pixels while it is idle: the picture is
// drawn from the owner's outline when the window paints and freed after,
// and once a paint has reached the screen the window's own buffer is let go
// too (a compositing desktop keeps what was shown; a later paint takes a
// full-size buffer again for its time).
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <cstdint>

class QWidget;

namespace qm::windows {

struct ShadowParams {
  int size = 0;        // -20..20
  int sharpness = 5;   // 0..20
  int darkness = 150;  // 0..255
  int x_offset = 5;    // -20..20
  int y_offset = 5;    // -20..20
};

// The shadow picture for an owner of width x height whose outline is
// `outline` (empty: the whole rectangle): (width + 2 size) x (height +
// 2 size), premultiplied ARGB, top row first. The owner's own area (moved by
// the offsets) is fully transparent.
QImage RenderShadow(int width, int height, const QRegion& outline, const ShadowParams& p);

// A colour (0x00BBGGRR) scaled by factor/255 per channel, as a 0x00RRGGBB
// pixel without alpha.
uint32_t ScaleColour(uint32_t colour, uint32_t factor);

class WindowShadow : public QObject {
 public:
  enum Status : uint8_t { kEnabled = 1, kVisible = 2, kOwnerVisible = 4, kNoComposition = 8 };

  WindowShadow();
  ~WindowShadow() override;

  // Makes the shadow window for `owner` and follows it from now on.
  void Attach(QWidget* owner);

  // Each refuses a value out of its range (false, nothing changes);
  // otherwise stores it and redraws a visible shadow at once.
  bool SetShadowSize(int n);
  bool SetShadowSharpness(int n);
  bool SetShadowDarkness(int n);
  bool SetShadowOffset(int x, int y);

  // Shows or hides the shadow by the owner's state and the desktop's alpha.
  void SyncVisibility();
  // Rebuilds the picture and places the shadow window.
  void Redraw();

  uint8_t status() const { return status_; }
  const ShadowParams& params() const { return params_; }
  QWidget* window() const { return window_.data(); }
  // The picture the window shows: drawn anew from the size, outline and
  // values of the last redraw (null before the first).
  QImage picture() const;

  // Whether the desktop shows per-pixel alpha: on X11 only with a
  // compositing manager (the owner of the _NET_WM_CM_S<screen> selection);
  // other platforms do. QM_SHADOW_COMPOSITION=0 or 1 overrides it. The main
  // window's grow-in asks the same (it grows in only where this holds).
  static bool DesktopHasComposition();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Place();
  QPoint ShadowOrigin() const;

  QPointer<QWidget> window_;
  QPointer<QWidget> owner_;
  uint8_t status_ = 0;
  ShadowParams params_;
  QSize last_size_;
  bool update_pending_ = false;
  // What the last redraw drew: the owner's size and outline, and the values.
  QSize drawn_size_;
  QRegion drawn_outline_;
  ShadowParams drawn_params_;
};

// The process's one shadow, the frame's.
WindowShadow& FrameShadow();

}  // namespace qm::windows
