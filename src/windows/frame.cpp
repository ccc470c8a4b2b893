#include "windows/frame.h"

#include <malloc.h>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QMenu>
#include <QMoveEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSessionManager>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "browser/browser_client.h"
#include "browser/browser_texts.h"
#include "browser/page_query.h"
#include "engine/engine.h"
#include "engine/gui_thread.h"
#include "engine/message_box.h"
#include "engine/window_class.h"
#include "natives/exports_misc.h"
#include "natives/exports_processes.h"
#include "natives/processes.h"
#include "resources/resource_image.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"
#include "windows/exports_frame.h"
#include "windows/shadow.h"

namespace qm::windows {

std::atomic<bool> g_allow_quit{false};
std::atomic<bool> g_allow_logoff_upload{true};

namespace {

const char kFrameTitle[] = "雾川行（VRB游戏平台）";
const char kFrameClass[] = "Quill Marsh";

enum TrayCommand { kTrayQuit = 10, kTrayPreference = 11, kTrayErrorReport = 15, kTraySwitchAccount = 17 };

// The tray's icon and its pop-up menu.
struct TrayRecord {
  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
};

class FrameWindow;

QPointer<QWidget> g_main_window;
QPointer<QWidget> g_browser_parent_window;
QPointer<QWidget> g_invisible_window;  // stays empty with the frame
BrowserCreationCallback g_browser_creation_callback = nullptr;
int32_t g_frame_width = 1024;
int32_t g_frame_height = 620;
TrayRecord g_frame_tray;
std::atomic<bool> g_tray_removed{false};
std::atomic<bool> g_quitting{false};
browser::GrowIn g_grow;
QTimer* g_grow_timer = nullptr;
QElapsedTimer g_grow_clock;
int g_grow_ticks = 0;  // the 10 ms ticks the grow-in has taken
std::function<int64_t()> g_grow_clock_for_testing;

std::mutex g_hooks_lock;
FrameHooks g_hooks;

std::mutex g_test_lock;
FrameTestState g_test_state;
std::function<void()> g_end_loop;

FrameHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  return g_hooks;
}

void CountTest(int FrameTestState::*field) {
  std::lock_guard<std::mutex> lock(g_test_lock);
  ++(g_test_state.*field);
}

bool TaskbarIsHidden() {
  FrameHooks hooks = Hooks();
  return hooks.taskbar_is_hidden ? hooks.taskbar_is_hidden() : false;
}
void TaskbarShow() {
  FrameHooks hooks = Hooks();
  if (hooks.taskbar_show) hooks.taskbar_show();
}

void AddTrayIcon(QWidget* window, TrayRecord& tray) {
  if (!tray.icon) tray.icon = new QSystemTrayIcon(window);
  tray.icon->setIcon(TrayIconPicture());
  tray.icon->setToolTip(QString::fromUtf8(kFrameTitle));
  tray.menu = new QMenu(window);
  const std::pair<int, const char*> items[] = {
      {kTraySwitchAccount, "切换账号"}, {kTrayErrorReport, "发送错误报告"}, {kTrayQuit, "退出"}};
  for (const auto& [id, label] : items) tray.menu->addAction(QString::fromUtf8(label))->setData(id);
  QObject::connect(tray.menu, &QMenu::triggered, [](QAction* action) { OnTrayMenuCommand(action->data().toInt()); });
  tray.icon->setContextMenu(tray.menu);
  QObject::connect(tray.icon, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) OnTrayActivated();
  });
  tray.icon->show();
  CountTest(&FrameTestState::tray_added);
}

// Deletes the icon described by the record; removing it twice does nothing.
void RemoveTrayIcon(TrayRecord& tray) {
  if (!tray.icon || !tray.icon->isVisible()) return;
  tray.icon->hide();
  CountTest(&FrameTestState::tray_removed);
}

void EndMessageLoop() {
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> lock(g_test_lock);
    ++g_test_state.loop_end_requests;
    end = g_end_loop;
  }
  if (end)
    end();
  else
    engine::EngineQuitMessageLoop();
}

// What the window does once the quit asks it to go: its tray icon goes, and
// the message loop of start-up ends. The window itself stays.
void PostDestroy() {
  QCoreApplication* app = QCoreApplication::instance();
  auto destroy = [] {
    RemoveTrayIcon(g_frame_tray);
    EndMessageLoop();
  };
  if (!app) {
    destroy();
    return;
  }
  QMetaObject::invokeMethod(app, destroy, Qt::QueuedConnection);
}

void Raise(QWidget* window) {
  if (!window) return;
  window->raise();
  window->activateWindow();
  // Owned windows stay above their owner: the companion, then the overlays.
  if (g_invisible_window && g_invisible_window != window) g_invisible_window->raise();
  FrameHooks hooks = Hooks();
  if (hooks.raise_overlays) hooks.raise_overlays();
}

QSize FullSize() {
  FrameHooks hooks = Hooks();
  if (hooks.full_size) {
    QSize size = hooks.full_size();
    if (size.isValid()) return size;
  }
  return QSize(g_frame_width, g_frame_height);
}

void Restore(QWidget* window) {
  if (!window) return;
  if (window->isMinimized()) window->showNormal();
}

void CloseOrAsk() {
  if (g_allow_quit.load())
    QuitApplication(false);
  else
    SendCloseEvent();
}

// The page inside the frame keeps the frame's full size whatever size the
// frame has: while it grows in, the browser's view is out of the layout and
// centred in it, so every picture of the frame is the finished page (its
// middle, then all of it), never one laid out at a passing size that the
// engine paints again only later.
void PlacePage(QWidget* window, int width, int height) {
  QLayout* layout = window ? window->layout() : nullptr;
  if (!layout) return;
  QSize full = FullSize();
  layout->setEnabled(width == full.width() && height == full.height());
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* view = layout->itemAt(i)->widget();
    if (view) view->setGeometry((width - full.width()) / 2, (height - full.height()) / 2, full.width(), full.height());
  }
}

void CentreMainWindow(int width, int height) {
  QWidget* window = g_main_window.data();
  if (!window) return;
  PlacePage(window, std::max(width, 1), std::max(height, 1));
  int sw = 1920, sh = 1080;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    sw = screen->geometry().width();
    sh = screen->geometry().height();
  }
  window->setGeometry(browser::CentredCoordinate(sw, width), browser::CentredCoordinate(sh, height), std::max(width, 1),
                      std::max(height, 1));
}

// The grow-in keeps to its time, 10 ms a tick from the show on: resizing
// the window and drawing it at the new size may take longer than a tick
// (several times over with a software renderer), so a late step takes every
// tick that is due at once and the window shows only the sizes it manages
// to draw.
void GrowInTick() {
  int64_t elapsed = g_grow_clock_for_testing ? g_grow_clock_for_testing() : g_grow_clock.elapsed();
  int64_t due = std::max<int64_t>(elapsed / 10, g_grow_ticks + 1);
  bool done = false;
  while (!done && g_grow_ticks < due) {
    done = g_grow.Tick();
    ++g_grow_ticks;
  }
  {
    std::lock_guard<std::mutex> lock(g_test_lock);
    if (g_test_state.grow_ticks.size() < 1000) g_test_state.grow_ticks.push_back(g_grow_ticks);
  }
  QSize full = FullSize();
  if (done) {
    if (g_grow_timer) g_grow_timer->stop();
    CentreMainWindow(full.width(), full.height());
    // Every step of the grow-in drew the window's picture at a passing size;
    // those buffers are freed now, but the heap keeps their pages until told
    // to give them back (several MiB for the rest of the session). Once the
    // full-size picture has been drawn, hand them back.
    QTimer::singleShot(1000, [] { malloc_trim(0); });
  } else {
    CentreMainWindow(static_cast<int>(full.width() * g_grow.scale), static_cast<int>(full.height() * g_grow.scale));
  }
  if (g_main_window) g_main_window->show();
}

class FrameWindow : public QWidget {
 public:
  FrameWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint) {
    setObjectName(QString::fromUtf8(kFrameClass));
    setWindowTitle(QString::fromUtf8(kFrameTitle));
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The pages' background colour while the page is not there yet.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(browser::kPageBackground));
    setPalette(palette);
    setAutoFillBackground(true);
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::WindowActivate:
        SendActivateEvent();
        break;
      case QEvent::WindowDeactivate:
        SendDeactivateEvent();
        break;
      default:
        break;
    }
    return QWidget::event(event);
  }

  void moveEvent(QMoveEvent* event) override {
    FrameHooks hooks = Hooks();
    if (hooks.move_overlays) hooks.move_overlays(event->pos().x(), event->pos().y());
    QWidget::moveEvent(event);
  }

  void showEvent(QShowEvent* event) override {
    FrameHooks hooks = Hooks();
    if (hooks.show_overlays) hooks.show_overlays();
    QWidget::showEvent(event);
  }

  void closeEvent(QCloseEvent* event) override {
    // The close command of the taskbar: the pages decide unless they allowed
    // the quit; the window stays either way.
    event->ignore();
    runtime::GatherPrintf("taskbarMenuQuit=1");
    CloseOrAsk();
  }
};

}  // namespace

QIcon TrayIconPicture() {
  QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) return icon;
  // The launcher's mark, as the top bar shows it.
  if (std::unique_ptr<QImage> logo = resources::LoadImageFromResource("ui/css/images/img_007.png"))
    return QIcon(QPixmap::fromImage(*logo));
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2f, 0x7c, 0xf6));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(2, 2, 28, 28, 6, 6);
  return QIcon(pixmap);
}

int CreateFrameWindow(BrowserCreationCallback callback, int32_t width, int32_t height) {
  g_browser_creation_callback = callback;
  g_frame_width = width;
  g_frame_height = height;
  auto* frame = new FrameWindow;
  engine::SetWindowClass(frame, QString::fromUtf8(kFrameClass));
  g_main_window = frame;
  g_browser_parent_window = frame;
  int sw = 1920, sh = 1080;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    sw = screen->geometry().width();
    sh = screen->geometry().height();
  }
  frame->setGeometry(browser::CentredCoordinate(sw, width), browser::CentredCoordinate(sh, height), width, height);
  // The window's creation: the shadow, the browser with the script host,
  // then the tray icon.
  FrameHooks hooks = Hooks();
  if (hooks.attach_shadow) hooks.attach_shadow(frame);
  browser::BrowserClient::SetWindowHooks({MoveMainWindowBy, ShowMainWindows, PaintMainWindowsUnseen, QuitApplication});
  if (g_browser_creation_callback) g_browser_creation_callback(frame);
  // The page lays out at the frame's size from its first line on.
  PlacePage(frame, width, height);
  AddTrayIcon(frame, g_frame_tray);
  // Ending the session asks for the normal quit when the pages allow it.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(app, &QGuiApplication::applicationStateChanged, frame, [](Qt::ApplicationState state) {
      FrameHooks hooks = Hooks();
      if (hooks.app_activation) hooks.app_activation(state == Qt::ApplicationActive);
    });
    QObject::connect(app, &QGuiApplication::commitDataRequest, frame, [](QSessionManager&) { OnSessionEnd(); });
  }
  return 0;
}

QWidget* MainWindow() { return g_main_window.data(); }
QWidget* InvisibleWindow() { return g_invisible_window.data(); }

void AdoptMainWindows(QWidget* main, QWidget* browser_parent, QWidget* invisible) {
  g_main_window = main;
  g_browser_parent_window = browser_parent;
  g_invisible_window = invisible;
  browser::BrowserClient::SetWindowHooks({MoveMainWindowBy, ShowMainWindows, PaintMainWindowsUnseen, QuitApplication});
}

void AddMainTrayIcon(QWidget* window) { AddTrayIcon(window, g_frame_tray); }

void OnMainWindowDestroyed() {
  RemoveTrayIcon(g_frame_tray);
  EndMessageLoop();
}
QWidget* BrowserParentWindow() { return g_browser_parent_window.data(); }

// Before the first show the frame is shown far beyond every screen: it is
// mapped and its view visible, so the engine lays the page out and paints it
// at the frame's full size, and the show only brings it on the screen. (A
// window kept off the screen by Qt alone, or hidden again before the show,
// makes the engine drop its picture and paint anew once the window shows:
// the window comes up blank for a while.) The layered main window has its
// page in a companion window of its own and is shown as before.
bool PaintMainWindowsUnseen() {
  QWidget* window = g_main_window.data();
  if (!window || window->isVisible() || g_browser_parent_window.data() != window) return false;
  QRect desktop(0, 0, 1920, 1080);
  if (QScreen* screen = QGuiApplication::primaryScreen()) desktop = screen->virtualGeometry();
  window->move(desktop.right() + 1 + window->width(), desktop.bottom() + 1 + window->height());
  window->show();
  return true;
}

void ShowMainWindows() {
  QWidget* window = g_main_window.data();
  if (!window) return;
  g_grow = browser::GrowIn{};
  g_grow_ticks = 0;
  // Without a compositing manager the X server draws each step of the
  // grow-in straight onto the screen: what the window covered a step before
  // stays there until the windows below repaint, so for a few tenths of a
  // second the screen shows offset copies of the window at its passing
  // sizes. There the window comes at its full size at once.
  bool grow = WindowShadow::DesktopHasComposition();
  if (grow) {
    CentreMainWindow(0, 0);
  } else {
    QSize full = FullSize();
    CentreMainWindow(full.width(), full.height());
    runtime::LogPrintf("main window shown at its full size: the desktop has no compositing manager");
  }
  window->show();
  if (g_invisible_window) {
    g_invisible_window->show();
    g_invisible_window->update();
  }
  if (g_browser_parent_window) {
    g_browser_parent_window->show();
    g_browser_parent_window->update();
  }
  Raise(window);
  if (!grow) return;
  if (!g_grow_timer) {
    g_grow_timer = new QTimer(window);
    g_grow_timer->setInterval(10);
    g_grow_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(g_grow_timer, &QTimer::timeout, [] { GrowInTick(); });
  }
  g_grow_clock.start();
  g_grow_timer->start();
}

void MoveMainWindowBy(int dx, int dy) {
  QWidget* window = g_main_window.data();
  if (!window) return;
  // In 64 bits and held to what a window position can be: a script's
  // delta may be anything.
  auto to = [](int from, int delta) {
    return int(std::clamp<int64_t>(int64_t(from) + delta, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  };
  window->move(to(window->x(), dx), to(window->y(), dy));
}

bool ShowTrayBalloon(const QString& text) {
  {
    std::lock_guard<std::mutex> lock(g_test_lock);
    ++g_test_state.balloons;
    g_test_state.last_balloon = text.toStdString();
  }
  if (!g_frame_tray.icon) return false;
  g_frame_tray.icon->showMessage(QString(), text, QSystemTrayIcon::NoIcon);
  return true;
}

void SendActivateEvent() { browser::BroadcastPageEvent(browser::kActivateEvent); }
void SendDeactivateEvent() { browser::BroadcastPageEvent(browser::kDeactivateEvent); }
void SendCloseEvent() { browser::BroadcastPageEvent(browser::kCloseEvent); }

bool OnSessionEnd() {
  if (!g_allow_logoff_upload.load()) return false;
  runtime::GatherPrintf("LogoffQuit=1");
  QuitApplication(false);
  return true;
}

void OnLaunchAgain() {
  // The channel's thread must not wait on the GUI thread: the steps, the box
  // among them, run on a thread of their own.
  std::thread([] {
    SendActivateEvent();
    bool have_window = false;
    engine::RunOnGuiThread([&have_window] {
      have_window = g_main_window != nullptr;
      Raise(g_main_window.data());
      if (TaskbarIsHidden()) TaskbarShow();
    });
    if (have_window) {
      engine::ShowMessageBoxUtf8("雾川行（VRB游戏平台）正在运行，请先退出后继续运行雾川行/松烟旧梦", kFrameTitle, 0);
      engine::RunOnGuiThread([] { Restore(g_main_window.data()); });
    }
    browser::BroadcastPageEvent(browser::kLaunchAgainEvent);
  }).detach();
}

void RemoveTrayIconOnce() {
  if (g_tray_removed.exchange(true)) return;
  // From a worker the removal is handed to the GUI thread without waiting:
  // it still comes before the end of the loop that the quit posts later.
  QCoreApplication* app = QCoreApplication::instance();
  if (engine::OnGuiThread() || !app) {
    RemoveTrayIcon(g_frame_tray);
    return;
  }
  QMetaObject::invokeMethod(
      app, [] { RemoveTrayIcon(g_frame_tray); }, Qt::QueuedConnection);
}

void OnTrayActivated() {
  SendActivateEvent();
  Raise(g_main_window.data());
  Restore(g_main_window.data());
  Restore(g_invisible_window.data());
  if (TaskbarIsHidden()) TaskbarShow();
}

void OnTrayMenuCommand(int id) {
  switch (id) {
    case kTrayQuit:
      runtime::GatherPrintf("trayMenuQuit=1");
      CloseOrAsk();
      break;
    case kTraySwitchAccount:
      SendActivateEvent();
      Raise(g_main_window.data());
      if (TaskbarIsHidden()) TaskbarShow();
      Restore(g_main_window.data());
      browser::BroadcastPageEvent(browser::kLaunchAgainEvent);
      break;
    case kTrayErrorReport:
      if (auto* set = scripthost::g_thread_set.load())
        set->Post(scripthost::GATHER_THREAD, nullptr, false, true, "util.DumpInfo()  util.SendErrorReport(nil) ", 0);
      engine::ShowMessageBoxUtf8("发送完毕", "信息", 0);
      break;
    case kTrayPreference:
      browser::BroadcastPageEvent(browser::kOpenPreferenceEvent);
      break;
    default:
      break;
  }
}

void SetFrameHooks(const FrameHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_hooks = hooks;
}

FrameTestState FrameStateForTesting() {
  std::lock_guard<std::mutex> lock(g_test_lock);
  return g_test_state;
}

void SetEndLoopForTesting(std::function<void()> end_loop) {
  std::lock_guard<std::mutex> lock(g_test_lock);
  g_end_loop = std::move(end_loop);
}

void SetGrowInClockForTesting(std::function<int64_t()> clock) { g_grow_clock_for_testing = std::move(clock); }

void ResetFrameForTesting() {
  if (g_frame_tray.icon) {
    g_frame_tray.icon->hide();
    delete g_frame_tray.icon;
  }
  g_frame_tray = TrayRecord{};
  delete g_main_window.data();
  g_main_window = nullptr;
  g_browser_parent_window = nullptr;
  delete g_invisible_window.data();
  g_invisible_window = nullptr;
  g_grow_timer = nullptr;
  g_tray_removed.store(false);
  g_allow_quit.store(false);
  g_allow_logoff_upload.store(true);
  g_quitting.store(false);
  std::lock_guard<std::mutex> lock(g_test_lock);
  g_test_state = FrameTestState{};
}

}  // namespace qm::windows

// Exports.

namespace qm::windows {

namespace {

// Waits while the gather worker sends the final lines: 50 ms steps, given
// up past 4000 ms. On the GUI thread the wait runs an event loop, so the
// windows and the engine keep working.
void WaitForQuitGather() {
  int counter = 0;
  bool timed_out = false;
  auto step = [&]() -> bool {  // true: stop waiting
    if (!qm::runtime::GatherIsSending()) return true;
    counter += 50;
    if (counter > 4000) {
      timed_out = true;
      return true;
    }
    return false;
  };
  if (!qm::runtime::GatherIsSending()) return;
  if (engine::OnGuiThread() && QCoreApplication::instance()) {
    QEventLoop loop;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
      if (step()) loop.quit();
    });
    timer.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  } else {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (step()) break;
    }
  }
  if (timed_out) runtime::LogPrintf("timed out in qm_quit_application to send gather");
}

}  // namespace

void QuitApplication(bool force) {
  FrameHooks hooks = Hooks();
  if (hooks.stop_overlays) engine::RunOnGuiThread(hooks.stop_overlays);
  if (force) {
    scripthost::StopThreadSet();
    PostDestroy();
    return;
  }
  // One normal quit at a time: a second request while the first waits for the
  // gather (the close button again, the tray) has nothing left to do.
  if (g_quitting.exchange(true)) return;
  qm::runtime::WriteQuitMarker();
  if (hooks.taskbar_hide) engine::RunOnGuiThread(hooks.taskbar_hide);
  RemoveTrayIconOnce();
  qm::runtime::StartQuitGather();
  WaitForQuitGather();
  scripthost::StopThreadSet();
  std::string seven_zip = qm::runtime::GetAppFolders().ProgramPath("7z.exe");
  for (int i = 0; i < 3; ++i) {
    CountTest(&FrameTestState::kill_7z_calls);
    if (qm::natives::KillRunningProcess(seven_zip) < 1) break;
  }
  PostDestroy();
}

}  // namespace qm::windows
