#include "browser/first_load.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "runtime/folders.h"

namespace {

int g_argc = 1;
char g_arg0[] = "first_load_test";
char* g_argv[] = {g_arg0, nullptr};

QCoreApplication& App() {
  static QCoreApplication* app = new QCoreApplication(g_argc, g_argv);
  return *app;
}

// Runs the event loop until the hand-over is done (bounded).
void RunUntilDone(int bound_ms) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (qm::browser::g_first_load_done.load()) loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(bound_ms, &loop, [&] { loop.quit(); });
  loop.exec();
}

}  // namespace

TEST(FirstLoadTest, ActsOnceInOrderWithoutBlockingTheGuiThread) {
  QCoreApplication& app = App();
  qm::browser::ResetFirstLoadForTesting();
  qm::runtime::GetLaunchState().test_mode = true;

  std::string order;
  bool other_event_ran = false;
  qm::browser::FirstLoadSteps steps{[&] { order += "stop;"; }, [&] { order += "show;"; },
                                    [&] { order += "devtools;"; }};
  qm::browser::OnFirstLoadEnd(steps);
  EXPECT_TRUE(qm::browser::FirstLoadHandOverStarted());
  qm::browser::OnFirstLoadEnd(steps);  // later load ends do nothing
  EXPECT_EQ(order, "");
  EXPECT_FALSE(qm::browser::g_first_load_done.load());
  QTimer::singleShot(0, &app, [&] { other_event_ran = order.empty(); });

  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (qm::browser::g_first_load_done.load()) loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(20000, &loop, [&] { loop.quit(); });  // bound
  loop.exec();

  EXPECT_TRUE(qm::browser::g_first_load_done.load());
  EXPECT_EQ(order, "stop;show;devtools;");
  EXPECT_TRUE(other_event_ran) << "the GUI thread was held up by the hand-over";
}

// Test mode opens the developer tools at the hand-over unless the environment
// holds them back (the benches do); "0" does not (unset: the test above).
TEST(FirstLoadTest, DevToolsHeldBackByTheEnvironment) {
  App();
  qm::runtime::GetLaunchState().test_mode = true;
  struct Case {
    const char* value;
    const char* order;
  };
  for (const Case& c : {Case{"1", "stop;show;"}, Case{"0", "stop;show;devtools;"}}) {
    setenv("QM_TEST_NO_DEVTOOLS", c.value, 1);
    qm::browser::ResetFirstLoadForTesting();
    std::string order;
    qm::browser::OnFirstLoadEnd({[&] { order += "stop;"; }, [&] { order += "show;"; }, [&] { order += "devtools;"; }});
    RunUntilDone(20000);
    EXPECT_TRUE(qm::browser::g_first_load_done.load());
    EXPECT_EQ(order, c.order) << "QM_TEST_NO_DEVTOOLS=" << c.value;
  }
  unsetenv("QM_TEST_NO_DEVTOOLS");
}

// The window shows once the 1500 ms are over and the page's first picture is
// painted, whichever comes later; a page that paints nothing gets its window
// after the bound all the same. The page paints out of sight before any of it.
TEST(FirstLoadTest, ShowWaitsForTheFirstPictureWithinABound) {
  App();
  qm::runtime::GetLaunchState().test_mode = false;
  struct Case {
    const char* name;
    int painted_after_ms;  // -1: never
    int not_before_ms;
  } cases[] = {
      {"painted at once", 0, 1500},
      {"painted late", 2500, 2500},
      {"never painted", -1, 1500 + qm::browser::kFirstPictureBoundMs},
  };
  for (const Case& c : cases) {
    qm::browser::ResetFirstLoadForTesting();
    std::string order;
    QElapsedTimer clock;
    qint64 shown_at = -1;
    std::function<void()> painted;
    qm::browser::FirstLoadSteps steps{[&] { order += "stop;"; },
                                      [&] {
                                        order += "show;";
                                        shown_at = clock.elapsed();
                                      },
                                      [&] { order += "devtools;"; },
                                      [&](std::function<void()> done) {
                                        order += "unseen;";
                                        painted = std::move(done);
                                      }};
    clock.start();
    qm::browser::OnFirstLoadEnd(steps);
    EXPECT_EQ(order, "unseen;") << c.name;
    // The picture comes no earlier than its time (a coarse timer may fire 5 %
    // early, and the show's own 5 % below would then be a millisecond off).
    if (c.painted_after_ms >= 0)
      QTimer::singleShot(c.painted_after_ms, Qt::PreciseTimer, &App(), [&] {
        order += "painted;";
        painted();
      });
    RunUntilDone(30000);
    ASSERT_TRUE(qm::browser::g_first_load_done.load()) << c.name;
    EXPECT_EQ(order, c.painted_after_ms >= 0 ? "unseen;painted;stop;show;" : "unseen;stop;show;") << c.name;
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(shown_at, c.not_before_ms * 95 / 100) << c.name;
    // A picture after the show changes nothing.
    if (c.painted_after_ms < 0 && painted) painted();
    EXPECT_EQ(order.find("show;", order.find("show;") + 1), std::string::npos) << c.name;
  }
}

// The window shows within its bound from the window's creation whatever the
// load does: a load that never ends (a script that never returns, a server
// that never answers) and a page that ended its load but never paints both
// get the window at the bound, not never or 1500 + 4000 ms after the load.
// A hand-over that has shown the window is left alone by the bound.
TEST(FirstLoadTest, WindowShowsWithinItsBoundFromCreation) {
  App();
  qm::runtime::GetLaunchState().test_mode = false;
  constexpr int kBoundMs = 300;
  struct Case {
    const char* name;
    int load_ends_after_ms;  // -1: never
    bool paints;
    const char* order;
    int shown_within_ms;
  } cases[] = {
      {"no load ends", -1, false, "made;unseen;stop;show;", 1200},
      {"the load ends, the page never paints", 50, false, "unseen;stop;show;", 1200},
      {"the page shows as usual", 0, true, "unseen;painted;stop;show;", 1500 + 1200},
  };
  for (const Case& c : cases) {
    qm::browser::ResetFirstLoadForTesting();
    std::string order;
    QElapsedTimer clock;
    qint64 shown_at = -1;
    auto make = [&] {
      return qm::browser::FirstLoadSteps{[&] { order += "stop;"; },
                                         [&] {
                                           order += "show;";
                                           shown_at = clock.elapsed();
                                         },
                                         [&] { order += "devtools;"; },
                                         [&, paints = c.paints](std::function<void()> done) {
                                           order += "unseen;";
                                           if (paints) {
                                             order += "painted;";
                                             done();
                                           }
                                         }};
    };
    clock.start();
    qm::browser::BoundFirstShow(
        [&] {
          order += "made;";
          return make();
        },
        c.load_ends_after_ms == 0 ? 1500 + 600 : kBoundMs);
    if (c.load_ends_after_ms >= 0)
      QTimer::singleShot(c.load_ends_after_ms, &App(), [&] { qm::browser::OnFirstLoadEnd(make()); });
    RunUntilDone(20000);
    ASSERT_TRUE(qm::browser::g_first_load_done.load()) << c.name;
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_LT(shown_at, c.shown_within_ms) << c.name;
    // The bound, when it comes after the show, does nothing more.
    if (c.load_ends_after_ms == 0) {
      QEventLoop loop;
      QTimer::singleShot(1500 + 600 - static_cast<int>(clock.elapsed()) + 200, &loop, [&] { loop.quit(); });
      loop.exec();
    }
    EXPECT_EQ(order, c.order) << c.name;
  }
}
