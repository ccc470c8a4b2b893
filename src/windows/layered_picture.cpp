/*
 * Implements the per-pixel-alpha picture window and the size helpers shared by the splash, the
 * overlays and the layered main window. DrawLayeredImage scales a picture into a fresh transparent
 * canvas and hands it to the window through SetCanvas, which schedules a repaint. It then resizes
 * the window, and paintEvent replaces every pixel with that canvas. The screen helpers bound a
 * requested size by the desktop and find the top-left that centres a size on the primary screen.
 */
#include "windows/layered_picture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "browser/browser_texts.h"
#include "engine/window_class.h"

namespace qm::windows {

LayeredPictureWindow::LayeredPictureWindow(const QString& class_name, QWidget* owner, Qt::WindowFlags flags)
    : QWidget(owner, flags | Qt::FramelessWindowHint) {
  setObjectName(class_name);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Only a top-level widget gets a window class; a child window keeps just the object name.
  if (isWindow()) engine::SetWindowClass(this, class_name);
}

void LayeredPictureWindow::SetCanvas(QImage canvas) {
  canvas_ = std::move(canvas);
  update();
}

void LayeredPictureWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source mode makes the transparent fill replace the previous canvas instead of blending over
  // it.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  if (!canvas_.isNull()) painter.drawImage(0, 0, canvas_);
}

int DrawLayeredImage(QWidget* window, const QImage* picture, int width, int height) {
  auto* layered = dynamic_cast<LayeredPictureWindow*>(window);
  if (!layered) return 0;
  // Sides of 0 or less become 1, so a 0 x 50 request still yields a 1 x 50 canvas.
  width = std::max(width, 1);
  height = std::max(height, 1);
  QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  if (picture && !picture->isNull()) {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // The picture is stretched to the target rectangle without keeping its aspect ratio.
    painter.drawImage(QRect(0, 0, width, height), *picture);
  }
  layered->SetCanvas(std::move(canvas));
  layered->resize(width, height);
  return 0;
}

QSize PrimaryScreenSize() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->geometry().size();
  return {1920, 1080};
}

QSize ScreenBoundSize(int width, int height) {
  QRect desktop;
  if (QScreen* screen = QGuiApplication::primaryScreen()) desktop = screen->virtualGeometry();
  // An invalid virtual geometry falls back to the same 1920 x 1080 as a missing screen.
  const QSize most = desktop.isValid() ? desktop.size() : QSize(1920, 1080);
  return {std::clamp(width, 0, most.width()), std::clamp(height, 0, most.height())};
}

QPoint CentredOnScreen(int width, int height) {
  QSize screen = PrimaryScreenSize();
  return {browser::CentredCoordinate(screen.width(), width), browser::CentredCoordinate(screen.height(), height)};
}

}  // namespace qm::windows
