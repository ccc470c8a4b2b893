// The scripts' message boxes: six script workers asking at once, each box
// answered by the self-answering seam on the GUI thread; the answers of
// Escape and of an empty title; a box asked for on the GUI thread itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "unit/browser/script_env.h"
#include "windows/exports_message_box.h"

namespace {

using qm::browser::testing::Answer;
using qm::browser::testing::ScriptEnv;
using qm::browser::testing::ToUtf8;

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "qm_windows_box_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Looks at the open boxes every few milliseconds of the GUI thread's loop.
struct BoxWatcher {
  QTimer timer;
  int most_open = 0;
  int ticks_with_a_box = 0;
  std::set<std::string> titles;
  std::vector<QMessageBox*> seen;

  BoxWatcher() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      int open = 0;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        ++open;
        titles.insert(box->windowTitle().toStdString());
        EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
      }
      most_open = std::max(most_open, open);
      if (open) ++ticks_with_a_box;
    });
    timer.start(2);
  }
};

// Runs the GUI thread's loop until done() or the bound.
bool SpinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

TEST(MessageBoxes, SixWorkersAtOnceAreAnsweredOneBoxAtATime) {
  App();
  ScriptEnv& env = ScriptEnv::Get();
  BoxWatcher watcher;
  std::vector<qm::scripthost::testing::Recording> calls(qm::scripthost::kWorkerCount);
  for (int32_t i = 0; i < qm::scripthost::kWorkerCount; ++i) {
    std::string code =
        "local ok = ShowConfirmMessageBox('worker ' .. cef.CURRENT_THREAD, 'go on?') "
        "ShowSimpleMessageBox('notice ' .. cef.CURRENT_THREAD, 'done') "
        "JsCallback(tostring(ok))";
    ASSERT_EQ(env.set()->Post(i, calls[i].get(), false, false, code.data(), static_cast<int32_t>(code.size())), 0);
  }
  // A round trip from another thread through the GUI thread's loop while
  // the boxes are up.
  std::atomic<int> round_trips{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> prober_done{false};
  std::thread prober([&] {
    while (!stop.load()) {
      auto back = std::make_shared<std::atomic<bool>>(false);
      QMetaObject::invokeMethod(
          qApp, [back] { back->store(true); }, Qt::QueuedConnection);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!back->load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      if (!back->load()) break;  // the loop stood still
      round_trips.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    prober_done.store(true);
  });
  bool all = SpinUntil([&] {
    for (auto& c : calls)
      if (!c->ended()) return false;
    return true;
  });
  stop.store(true);
  // The prober's last posted call may still wait for the loop.
  EXPECT_TRUE(SpinUntil([&] { return prober_done.load(); }, std::chrono::seconds(10)));
  prober.join();
  ASSERT_TRUE(all) << "not every worker got its answer";
  for (int32_t i = 0; i < qm::scripthost::kWorkerCount; ++i) {
    std::vector<Answer> answers = calls[i]->answers();
    ASSERT_FALSE(answers.empty()) << "worker " << i;
    EXPECT_EQ(ToUtf8(answers[0].text), "true") << "worker " << i;
    EXPECT_TRUE(watcher.titles.count("worker " + std::to_string(i))) << "no confirmation seen for worker " << i;
    EXPECT_TRUE(watcher.titles.count("notice " + std::to_string(i))) << "no notice seen for worker " << i;
  }
  EXPECT_EQ(watcher.most_open, 1) << "boxes must wait for each other, not pile up";
  EXPECT_GT(watcher.ticks_with_a_box, 12) << "the loop must keep running while a box is up";
  EXPECT_GT(round_trips.load(), 0);
}

// Escape on the confirmation is Cancel (false); a notice still returns; an
// empty title gives an empty caption; GBK texts are shown decoded.
TEST(MessageBoxes, EscapeCancelsAndTextsAreGbk) {
  setenv("QM_MESSAGE_BOX_AUTO", "escape", 1);
  App();
  BoxWatcher watcher;
  std::string text_seen;
  QObject::connect(&watcher.timer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        text_seen = box->text().toStdString();
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
      }
  });
  std::atomic<int> step{0};
  bool confirmed = true;
  std::thread worker([&] {
    confirmed = ShowConfirmMessageBox("", "\xb4\xed\xce\xf3");  // "错误" in GBK
    step.store(1);
    ShowSimpleMessageBox("\xcc\xe1\xca\xbe", "x");  // "提示"
    step.store(2);
  });
  bool done = SpinUntil([&] { return step.load() == 2; });
  ASSERT_TRUE(done);
  worker.join();
  EXPECT_FALSE(confirmed);
  EXPECT_TRUE(watcher.titles.count(""));
  EXPECT_TRUE(watcher.titles.count("\xe6\x8f\x90\xe7\xa4\xba"));
  EXPECT_TRUE(text_seen == "\xe9\x94\x99\xe8\xaf\xaf" || text_seen == "x") << text_seen;
  unsetenv("QM_MESSAGE_BOX_AUTO");
}

// A box asked for on the GUI thread while a worker's box is open waits
// behind it; both are answered.
TEST(MessageBoxes, GuiThreadCallerQueuesBehindAWorkersBox) {
  App();
  BoxWatcher watcher;
  std::atomic<bool> worker_done{false};
  bool worker_answer = false;
  std::thread worker([&] {
    worker_answer = ShowConfirmMessageBox("from worker", "a");
    worker_done.store(true);
  });
  ASSERT_TRUE(SpinUntil([&] { return watcher.titles.count("from worker") > 0 || worker_done.load(); }));
  EXPECT_TRUE(ShowConfirmMessageBox("from gui", "b"));
  ASSERT_TRUE(SpinUntil([&] { return worker_done.load(); }));
  worker.join();
  EXPECT_TRUE(worker_answer);
  EXPECT_TRUE(watcher.titles.count("from gui"));
  EXPECT_EQ(watcher.most_open, 1);
}

// What a box showed: its text's format, where its text is, its place.
struct BoxSeen {
  bool seen = false;
  Qt::TextFormat format = Qt::AutoText;
  bool label_shown = false;
  QString label_text;
  QString view_text;  // the scrolled view's, when the box has one
  bool view_scrolls = false;
  int longest_line = 0;  // of the view, which lays out a whole line at once
  QRect box;
  QRect buttons;
  QRect screen;
};

// A box's text is plain text: a link to a local file and a picture of one
// show as written (no link to open, no picture read). A long text, of many
// lines or of much text, goes into a scrolled view: the box and its buttons
// stay within the screen, and the whole text is there to read.
TEST(MessageBoxes, TextsArePlainAndLongTextsScrollWithinTheScreen) {
  App();
  const std::string markup =
      "<a href=\"file:///etc/passwd\">open</a><img src=\"file:///usr/share/pixmaps/debian-logo.png\">";
  std::string many_lines;
  for (int i = 0; i < 100000; ++i) many_lines += "line " + std::to_string(i) + "\n";
  std::string much_text;
  while (much_text.size() < (1u << 20)) much_text += "word ";
  struct Case {
    const char* title;
    std::string text;
    bool scrolled;
  } cases[] = {{"markup", markup, false}, {"many lines", many_lines, true}, {"much text", much_text, true}};
  for (const Case& c : cases) {
    BoxSeen seen;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->windowTitle() != QString::fromUtf8(c.title) || seen.seen) continue;
        seen.seen = true;
        seen.format = box->textFormat();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
          seen.label_shown = label->isVisible();
          seen.label_text = label->text();
          EXPECT_EQ(label->textFormat(), Qt::PlainText) << c.title;
        }
        if (auto* view = box->findChild<QPlainTextEdit*>(QStringLiteral("qm_box_text"))) {
          seen.view_text = view->toPlainText();
          seen.view_scrolls = view->verticalScrollBar()->maximum() > 0;
          for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
            seen.longest_line = std::max(seen.longest_line, b.length());
        }
        seen.box = box->frameGeometry();
        if (auto* buttons = box->findChild<QDialogButtonBox*>())
          seen.buttons = QRect(buttons->mapToGlobal(QPoint(0, 0)), buttons->size());
        seen.screen = box->screen()->availableGeometry();
      }
    });
    timer.start(2);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      ShowSimpleMessageBox(c.title, c.text.c_str());
      done.store(true);
    });
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }, std::chrono::seconds(60))) << c.title;
    worker.join();
    ASSERT_TRUE(seen.seen) << c.title;
    EXPECT_EQ(seen.format, Qt::PlainText) << c.title;
    if (!c.scrolled) {
      EXPECT_TRUE(seen.label_shown) << c.title;
      EXPECT_EQ(seen.label_text.toStdString(), c.text) << c.title;
      continue;
    }
    EXPECT_FALSE(seen.label_shown) << c.title;
    // The whole text, its long lines broken for the view.
    auto words = [](const QString& t) {
      return t.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    };
    EXPECT_TRUE(words(seen.view_text) == words(QString::fromStdString(c.text))) << c.title;
    EXPECT_LE(seen.longest_line, 1001) << c.title;
    EXPECT_TRUE(seen.view_scrolls) << c.title;
    EXPECT_TRUE(seen.screen.contains(QRect(seen.box.topLeft(), seen.box.size())))
        << c.title << ": box " << seen.box.height() << " px high, screen " << seen.screen.height();
    EXPECT_TRUE(seen.screen.contains(seen.buttons)) << c.title;
  }
}

}  // namespace
