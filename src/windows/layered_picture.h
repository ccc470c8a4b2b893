// A borderless per-pixel-alpha window showing one picture: the stand-in for
// the Windows layered window that the splash, the overlays and the layered
// main window draw into. Drawing scales the picture into width x height with
// smooth filtering, and the window takes that size at its current top-left.
// Where the desktop has no compositing manager the alpha is not blended (X
// shows the stored colours); the window works the same.
#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

namespace qm::windows {

class LayeredPictureWindow : public QWidget {
 public:
  // class_name: the window class (X11 WM_CLASS) and object name; the title
  // is set by the caller. flags: the window type and hints.
  LayeredPictureWindow(const QString& class_name, QWidget* owner, Qt::WindowFlags flags);

  // The picture drawn last (null: nothing drawn, fully transparent).
  const QImage& canvas() const { return canvas_; }
  void SetCanvas(QImage canvas);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage canvas_;
};

// Draws `picture` (none: a transparent window) into `window` at width x
// height and gives the window that size at its top-left; `window` must be a
// LayeredPictureWindow (anything else is left alone). GUI thread. Returns 0.
int DrawLayeredImage(QWidget* window, const QImage* picture, int width, int height);

// The primary screen's size (1920 x 1080 without one). GUI thread.
QSize PrimaryScreenSize();
// width x height as a window can take it: a negative side is 0 and no side
// is longer than the desktop the screens span (a script's size beyond that
// would ask for a picture no memory holds). GUI thread.
QSize ScreenBoundSize(int width, int height);
// The top-left that centres width x height on the primary screen.
QPoint CentredOnScreen(int width, int height);

}  // namespace qm::windows
