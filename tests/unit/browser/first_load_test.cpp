#include "browser/first_load.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <string>

#include "runtime/folders.h"

TEST(FirstLoadTest, ActsOnceInOrderWithoutBlockingTheGuiThread) {
  int argc = 1;
  char arg0[] = "first_load_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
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
