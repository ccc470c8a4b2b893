// The frame's shadow: its picture for the rectangle and a rounded outline,
// the refused values, and the shadow window following its owner through
// show, maximise, restore, growing, shrinking, moving and hiding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QBackingStore>
#include <QPaintEvent>
#include <QPainterPath>
#include <QWidget>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "windows/shadow.h"

namespace {

using qm::windows::RenderShadow;
using qm::windows::ShadowParams;
using qm::windows::WindowShadow;

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "qm_windows_shadow_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

int Alpha(const QImage& picture, int x, int y) { return qAlpha(picture.pixel(x, y)); }

bool SpinUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

TEST(ShadowPicture, LauncherDefaultsFrameTheOwnerAndLeaveItClear) {
  ShadowParams p{4, 5, 150, 0, 0};
  QImage picture = RenderShadow(40, 30, QRegion(), p);
  ASSERT_EQ(picture.size(), QSize(48, 38));
  int most = 0;
  for (int y = 0; y < 38; ++y)
    for (int x = 0; x < 48; ++x) {
      most = std::max(most, Alpha(picture, x, y));
      if (x >= 4 && x < 44 && y >= 4 && y < 34) {
        ASSERT_EQ(Alpha(picture, x, y), 0) << x << "," << y;
      }
    }
  EXPECT_LE(most, 150);
  // A band on every side, fading outwards.
  for (auto [x, y] : {std::pair{3, 19}, std::pair{44, 19}, std::pair{24, 3}, std::pair{24, 34}})
    EXPECT_GT(Alpha(picture, x, y), 0) << x << "," << y;
  EXPECT_GE(Alpha(picture, 3, 19), Alpha(picture, 0, 19));
  EXPECT_EQ(Alpha(picture, 0, 0), 0);  // the rounded outer corner
}

TEST(ShadowPicture, SizeOffsetsAndOutline) {
  struct Case {
    const char* name;
    ShadowParams p;
    bool rounded;
    QSize size;
    QPoint clear;   // a point of the picture that must be clear
    QPoint shaded;  // one that must carry shadow
  };
  const Case cases[] = {
      // The construction values: no margin, the shadow shows below and right.
      {"offset", {0, 5, 150, 5, 5}, false, QSize(40, 30), QPoint(2, 2), QPoint(37, 15)},
      // A larger core: the band right beside the owner is at full darkness.
      {"core", {10, 2, 200, 0, 0}, false, QSize(60, 60), QPoint(30, 30), QPoint(9, 30)},
      // Rounded owner: the cut corners of the owner rectangle are shaded.
      {"rounded", {4, 5, 150, 0, 0}, true, QSize(48, 38), QPoint(24, 19), QPoint(5, 5)},
  };
  for (const Case& c : cases) {
    QRegion outline;
    if (c.rounded) {
      QPainterPath path;
      path.addRoundedRect(QRectF(0, 0, 40, 30), 10, 10);
      outline = QRegion(path.toFillPolygon().toPolygon());
    }
    QSize owner = c.size - QSize(2 * c.p.size, 2 * c.p.size);
    QImage picture = RenderShadow(owner.width(), owner.height(), outline, c.p);
    ASSERT_EQ(picture.size(), c.size) << c.name;
    EXPECT_EQ(Alpha(picture, c.clear.x(), c.clear.y()), 0) << c.name;
    EXPECT_GT(Alpha(picture, c.shaded.x(), c.shaded.y()), 0) << c.name;
    if (QString(c.name) == "core") {
      EXPECT_EQ(Alpha(picture, 9, 30), 200);
    }
  }
  // Without the outline the same corner stays clear.
  EXPECT_EQ(Alpha(RenderShadow(40, 30, QRegion(), ShadowParams{4, 5, 150, 0, 0}), 5, 5), 0);
}

TEST(ShadowValues, OutOfRangeIsRefusedAndTheOldValueStays) {
  WindowShadow shadow;
  EXPECT_FALSE(shadow.SetShadowDarkness(300));
  EXPECT_FALSE(shadow.SetShadowSharpness(25));
  EXPECT_FALSE(shadow.SetShadowSize(21));
  EXPECT_FALSE(shadow.SetShadowSize(-21));
  EXPECT_FALSE(shadow.SetShadowOffset(0, 21));
  EXPECT_EQ(shadow.params().darkness, 150);
  EXPECT_EQ(shadow.params().sharpness, 5);
  EXPECT_EQ(shadow.params().size, 0);
  EXPECT_EQ(shadow.params().y_offset, 5);
  EXPECT_TRUE(shadow.SetShadowDarkness(255));
  EXPECT_TRUE(shadow.SetShadowSize(-20));
  EXPECT_TRUE(shadow.SetShadowSharpness(0));
  EXPECT_EQ(shadow.params().darkness, 255);
}

TEST(ShadowWindow, FollowsItsOwner) {
  App();
  QWidget owner(nullptr, Qt::FramelessWindowHint);
  owner.setGeometry(100, 100, 200, 150);
  WindowShadow shadow;
  shadow.Attach(&owner);
  ASSERT_TRUE(shadow.window());
  EXPECT_FALSE(shadow.window()->isVisible());
  ASSERT_TRUE(shadow.SetShadowSize(4));
  ASSERT_TRUE(shadow.SetShadowOffset(0, 0));
  owner.show();
  ASSERT_TRUE(SpinUntil([&] { return shadow.window()->isVisible(); }));
  EXPECT_EQ(shadow.window()->geometry(), QRect(96, 96, 208, 158));
  EXPECT_TRUE(shadow.window()->windowFlags() & Qt::WindowTransparentForInput);

  owner.move(300, 200);
  ASSERT_TRUE(SpinUntil([&] { return shadow.window()->pos() == QPoint(296, 196); }));

  // Shrinking redraws at once; growing waits for the owner's next paint.
  owner.resize(180, 120);
  EXPECT_EQ(shadow.picture().size(), QSize(188, 128));
  owner.resize(260, 200);
  EXPECT_EQ(shadow.picture().size(), QSize(188, 128));
  ASSERT_TRUE(SpinUntil([&] { return shadow.picture().size() == QSize(268, 208); }));
  EXPECT_EQ(shadow.window()->geometry(), QRect(296, 196, 268, 208));

  owner.showMaximized();
  ASSERT_TRUE(SpinUntil([&] { return !shadow.window()->isVisible(); }));
  owner.showNormal();
  ASSERT_TRUE(SpinUntil([&] { return shadow.window()->isVisible(); }));

  owner.hide();
  ASSERT_TRUE(SpinUntil([&] { return !shadow.window()->isVisible(); }));
  EXPECT_EQ(shadow.status() & (WindowShadow::kVisible | WindowShadow::kOwnerVisible), 0);
}

// Once shown the shadow keeps no full-size buffer: each paint gets one
// sized to the window and fills all of it (a paint of one corner too), then
// it goes again; the picture stays the one the outline and values give.
TEST(ShadowWindow, HoldsNoBufferBetweenPaints) {
  App();
  QWidget owner(nullptr, Qt::FramelessWindowHint);
  owner.setGeometry(100, 100, 200, 150);
  WindowShadow shadow;
  shadow.Attach(&owner);
  ASSERT_TRUE(shadow.SetShadowSize(6));
  owner.show();
  ASSERT_TRUE(SpinUntil([&] { return shadow.window()->isVisible(); }));
  QWidget* window = shadow.window();
  auto released = [&] { return window->backingStore() && window->backingStore()->size() == QSize(1, 1); };
  ASSERT_TRUE(SpinUntil(released));

  struct PaintProbe : QObject {
    std::vector<std::pair<QSize, QRect>> paints;  // buffer size, painted rectangle
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint)
        paints.emplace_back(static_cast<QWidget*>(o)->backingStore()->size(), static_cast<QPaintEvent*>(e)->rect());
      return false;
    }
  } probe;
  window->installEventFilter(&probe);
  window->update(QRect(0, 0, 5, 5));
  ASSERT_TRUE(SpinUntil([&] { return !probe.paints.empty(); }));
  EXPECT_EQ(probe.paints.front().first, QSize(212, 162));
  EXPECT_EQ(probe.paints.front().second, QRect(0, 0, 212, 162));
  ASSERT_TRUE(SpinUntil(released));

  // A new size: the next paint is at that size.
  probe.paints.clear();
  owner.resize(150, 100);
  ASSERT_TRUE(SpinUntil([&] { return !probe.paints.empty(); }));
  EXPECT_EQ(probe.paints.back().first, QSize(162, 112));
  ASSERT_TRUE(SpinUntil(released));
  EXPECT_EQ(shadow.picture(), RenderShadow(150, 100, QRegion(), shadow.params()));
  window->removeEventFilter(&probe);
}

// A desktop without alpha: no shadow window is shown; the owner works.
TEST(ShadowWindow, NoCompositionNoShadow) {
  setenv("QM_SHADOW_COMPOSITION", "0", 1);
  App();
  QWidget owner(nullptr, Qt::FramelessWindowHint);
  owner.setGeometry(50, 50, 100, 80);
  WindowShadow shadow;
  shadow.Attach(&owner);
  owner.show();
  ASSERT_TRUE(SpinUntil([&] { return owner.isVisible(); }));
  owner.resize(120, 90);
  QApplication::processEvents();
  EXPECT_FALSE(shadow.window()->isVisible());
  EXPECT_TRUE(shadow.status() & WindowShadow::kNoComposition);
  EXPECT_EQ(owner.size(), QSize(120, 90));
  unsetenv("QM_SHADOW_COMPOSITION");
}

}  // namespace
