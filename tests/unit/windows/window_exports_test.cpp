// The window exports called from a worker thread on the frame, offscreen:
// the frame's geometry and state after each, the taskbar switch and the
// tray balloon, the balloon text's cut.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_client.h"
#include "browser/browser_texts.h"
#include "browser/first_load.h"
#include "browser/page_query.h"
#include "windows/exports_window.h"
#include "windows/frame.h"
#include "windows/window_exports.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "qm_windows_exports_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs fn on a worker thread while the GUI thread's loop runs (bounded).
bool OnWorker(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done.store(true);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!done.load()) {
    worker.detach();  // stuck on the GUI thread: the test fails
    return false;
  }
  worker.join();
  return true;
}

bool SpinUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

TEST(WindowExports, GeometryAndStateAfterEachExport) {
  App();
  qm::windows::ResetFrameForTesting();
  ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
  QWidget* frame = qm::windows::MainWindow();
  ASSERT_TRUE(frame);
  qm::windows::TrackMainWindow(frame);
  frame->show();
  ASSERT_TRUE(SpinUntil([&] { return frame->isVisible(); }));
  const QPoint start = frame->pos();

  ASSERT_TRUE(OnWorker([] { qm_move_cef_window(0, 0); }));
  EXPECT_EQ(frame->pos(), start);
  ASSERT_TRUE(OnWorker([] { qm_move_cef_window(15, -7); }));
  EXPECT_EQ(frame->pos(), start + QPoint(15, -7));
  ASSERT_TRUE(OnWorker([] { qm_resize_window(500, 320); }));
  EXPECT_EQ(frame->geometry(), QRect(start + QPoint(15, -7), QSize(500, 320)));

  // Shown normally: no balloon.
  bool shown = true;
  ASSERT_TRUE(OnWorker([&] { shown = qm_show_notificationicon_info("x"); }));
  EXPECT_FALSE(shown);

  bool iconic = false;
  ASSERT_TRUE(OnWorker([&] {
    qm_minimize_window();
    iconic = qm_is_iconic();
  }));
  EXPECT_TRUE(iconic);
  ASSERT_TRUE(OnWorker([&] { shown = qm_show_notificationicon_info("minimised"); }));
  EXPECT_TRUE(shown);
  EXPECT_EQ(qm::windows::FrameStateForTesting().last_balloon, "minimised");

  ASSERT_TRUE(OnWorker([&] {
    qm_restore_window();
    iconic = qm_is_iconic();
  }));
  EXPECT_FALSE(iconic);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->size(), QSize(500, 320));

  ASSERT_TRUE(OnWorker([] { qm_maximize_window(); }));
  EXPECT_TRUE(frame->isMaximized());
  ASSERT_TRUE(OnWorker([] { qm_restore_window(); }));
  EXPECT_FALSE(frame->isMaximized());

  // Off the taskbar and back.
  bool hidden = false;
  ASSERT_TRUE(OnWorker([&] {
    qm_taskbar_hide();
    hidden = qm_taskbar_ishidden();
  }));
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(frame->isVisible());
  int balloons = qm::windows::FrameStateForTesting().balloons;
  ASSERT_TRUE(OnWorker([&] { shown = qm_show_notificationicon_info("\xcc\xe1\xca\xbe"); }));  // GBK
  EXPECT_TRUE(shown);
  EXPECT_EQ(qm::windows::FrameStateForTesting().balloons, balloons + 1);
  EXPECT_EQ(qm::windows::FrameStateForTesting().last_balloon, "\xe6\x8f\x90\xe7\xa4\xba");
  ASSERT_TRUE(OnWorker([&] {
    qm_taskbar_show();
    hidden = qm_taskbar_ishidden();
  }));
  EXPECT_FALSE(hidden);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->windowTitle().isEmpty(), false);

  ASSERT_TRUE(OnWorker([] { qm_set_drag_height(77); }));
  EXPECT_EQ(qm::browser::g_drag_height.load(), 77);
  qm_set_drag_height(50);
  qm::windows::ResetFrameForTesting();
}

std::vector<std::string>* g_page_events = nullptr;
void ObservePageEvent(const std::string& text) {
  if (g_page_events) g_page_events->push_back(text);
}

// Restoring the window while it still waits behind the splash is its first
// show, at once; the pages hear that the window activates then too, as on
// every later restore (their checks and sounds paused while it was away
// start again).
TEST(WindowExports, RestoreBeforeTheFirstShowTellsThePagesTheWindowActivates) {
  App();
  qm::windows::ResetFrameForTesting();
  qm::browser::ResetFirstLoadForTesting();
  ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
  std::string order;
  qm::browser::BoundFirstShow(
      [&] {
        return qm::browser::FirstLoadSteps{[&] { order += "stop;"; }, [&] { order += "show;"; }, nullptr,
                                           [](std::function<void()> painted) { painted(); }};
      },
      60000);
  std::vector<std::string> events;
  g_page_events = &events;
  qm::browser::SetPageEventObserverForTesting(&ObservePageEvent);
  ASSERT_TRUE(OnWorker([] { qm_restore_window(); }));
  EXPECT_EQ(order, "stop;show;") << "the first show comes at the asking";
  EXPECT_TRUE(qm::browser::g_first_load_done.load());
  EXPECT_EQ(events, std::vector<std::string>{qm::browser::kActivateEvent});
  // Shown: a restore after a minimise tells them again, and shows nothing twice.
  ASSERT_TRUE(OnWorker([] { qm_minimize_window(); }));
  events.clear();
  ASSERT_TRUE(OnWorker([] { qm_restore_window(); }));
  EXPECT_EQ(events, std::vector<std::string>{qm::browser::kActivateEvent});
  EXPECT_EQ(order, "stop;show;");
  EXPECT_FALSE(qm::windows::MainWindow()->isMinimized());
  qm::browser::SetPageEventObserverForTesting(nullptr);
  g_page_events = nullptr;
  qm::browser::ResetFirstLoadForTesting();
  qm::windows::ResetFrameForTesting();
}

TEST(WindowExports, BalloonTextIsCutWithoutSplittingACharacter) {
  // GBK: "a" then 300 two-byte characters.
  std::string gbk = "a";
  for (int i = 0; i < 300; ++i) gbk += "\xcc\xe1";
  QString cut = qm::windows::BalloonText(gbk);
  EXPECT_EQ(cut.size(), 255);
  EXPECT_EQ(cut.at(254), QChar(0x63D0));
  // A character outside the BMP across the cut is left out whole.
  std::u16string wide(254, u'b');
  wide += u"\U00020000";
  EXPECT_EQ(qm::windows::CutUtf16(wide, 255), QString(254, 'b'));
  EXPECT_EQ(qm::windows::CutUtf16(wide, 256).size(), 256);
  EXPECT_EQ(qm::windows::BalloonText("short"), QStringLiteral("short"));
}

}  // namespace
