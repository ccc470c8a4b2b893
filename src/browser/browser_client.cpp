#include "browser/browser_client.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <cstdio>

#include "browser/browser_texts.h"
#include "browser/first_load.h"
#include "browser/page_bridge.h"
#include "engine/engine.h"
#include "engine/message_box.h"
#include "engine/native_look.h"
#include "natives/exports_processes.h"
#include "natives/launch_texts.h"
#include "natives/processes.h"
#include "platform/path.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "scripthost/thread_set.h"

using qm::browser::BrowserView;
using qm::browser::PageBrowser;

namespace qm::browser {

namespace {
BrowserWindowHooks g_window_hooks;  // GUI thread

// A page whose file input opens the launcher's chooser: Chinese texts and
// dates, a filter named for what the page accepts, in the user's home.
// Its navigations stay in the engine and in the launcher: see
// NavigationAllowed.
class LauncherPage : public QWebEnginePage {
 public:
  LauncherPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // An address of another scheme is never handed to the system.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    if (NavigationAllowed(url, type == NavigationTypeTyped || type == NavigationTypeReload, main_frame)) return true;
    qWarning("navigation to %s refused", qPrintable(url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    return false;
  }

  // Pages open no windows of their own: a remote page's pop-up, or a second
  // launcher page with the bridge, would live outside every layer.
  QWebEnginePage* createWindow(WebWindowType) override {
    qWarning("a new window of %s refused", qPrintable(url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    return nullptr;
  }

  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files, const QStringList& accepted) override {
    QWebEngineView* view = QWebEngineView::forPage(this);
    QFileDialog* dialog = engine::MakeFileDialog(view ? view->window() : nullptr, QString::fromUtf8("打开"),
                                                 old_files.isEmpty() ? QString() : old_files.first());
    dialog->setFileMode(mode == FileSelectOpenMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList filters;
    QString wanted = engine::AcceptedFilter(accepted);
    if (!wanted.isEmpty()) filters << wanted;
    filters << QString::fromUtf8("所有文件 (*)");
    dialog->setNameFilters(filters);
    QStringList chosen;
    if (dialog->exec() == QDialog::Accepted) chosen = dialog->selectedFiles();
    delete dialog;
    return chosen;
  }
};
}  // namespace

std::atomic<int32_t> g_drag_height{50};

namespace {

std::atomic<int> g_key_held_override{-1};
std::atomic<bool> g_key_held{false};

// Drag statics: GUI thread only.
bool g_drag_active = false;
int32_t g_drag_last_x = 0;
int32_t g_drag_last_y = 0;
QPointer<QWidget> g_drag_widget;

// Sees every key and mouse event of the GUI thread: the state of G for the
// developer menu, and the window drag by the page's top strip. Events always
// go on to their widgets.
class InputTracker : public QObject {
 public:
  explicit InputTracker(BrowserClient* client) : client_(client) {}

  bool eventFilter(QObject* obj, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_G && !key->isAutoRepeat()) g_key_held.store(event->type() == QEvent::KeyPress);
        break;
      }
      case QEvent::ApplicationDeactivate:
        g_key_held.store(false);
        break;
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !obj->isWidgetType()) break;
        std::shared_ptr<PageBrowser> first = client_->FirstBrowser();
        if (!first || !first->view()) break;
        auto* widget = static_cast<QWidget*>(obj);
        // The engine's rendering window of the first browser, and only it.
        if (widget == first->view() || widget->parentWidget() != first->view()) break;
        QPoint global = mouse->globalPosition().toPoint();
        int top = widget->mapToGlobal(QPoint(0, 0)).y();
        if (InDragStrip(top, global.y(), g_drag_height.load())) {
          g_drag_last_x = global.x();
          g_drag_last_y = global.y();
          g_drag_active = true;
          g_drag_widget = widget;
        }
        break;
      }
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) g_drag_active = false;
        break;
      case QEvent::MouseMove: {
        // A move reaches each widget up the chain that ignores it; count it
        // once, where the press landed.
        if (!g_drag_active || obj != g_drag_widget.data()) break;
        QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if (g_window_hooks.move_main_window_by) {
          g_window_hooks.move_main_window_by(global.x() - g_drag_last_x, global.y() - g_drag_last_y);
        }
        g_drag_last_x = global.x();
        g_drag_last_y = global.y();
        break;
      }
      default:
        break;
    }
    return false;
  }

 private:
  BrowserClient* client_;
};

}  // namespace

bool GKeyHeld() {
  int forced = g_key_held_override.load();
  return forced >= 0 ? forced != 0 : g_key_held.load();
}

void SetGKeyHeldForTesting(int held) { g_key_held_override.store(held); }

QWebEnginePage* PageBrowser::page() const { return view_ ? view_->page() : nullptr; }

void PageBrowser::LoadUrl(const std::string& url_utf8) {
  std::weak_ptr<PageBrowser> weak = self_;
  QString url = QString::fromStdString(url_utf8);
  QMetaObject::invokeMethod(
      qApp,
      [weak, url] {
        if (auto b = weak.lock(); b && b->view()) b->view()->load(QUrl(url));
      },
      Qt::QueuedConnection);
}

void PageBrowser::Reload() {
  std::weak_ptr<PageBrowser> weak = self_;
  QMetaObject::invokeMethod(
      qApp,
      [weak] {
        if (auto b = weak.lock(); b && b->view()) b->view()->reload();
      },
      Qt::QueuedConnection);
}

BrowserView::BrowserView(BrowserClient* client, QWidget* parent) : QWebEngineView(parent), client_(client) {}

bool BrowserView::PrepareContextMenu(QMenu* menu, bool g_held, bool page_or_frame) {
  if (!g_held) {
    menu->clear();
    return false;
  }
  if (!page_or_frame) return !menu->isEmpty();
  if (!menu->isEmpty()) menu->addSeparator();
  for (const DeveloperMenuEntry& entry : kDeveloperMenu) {
    QAction* action = menu->addAction(QString::fromUtf8(entry.label));
    action->setData(entry.id);
  }
  return true;
}

void BrowserView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  // The menu is for the page or a frame whenever the page has an address.
  bool page_or_frame = page() && !page()->url().isEmpty();
  if (!PrepareContextMenu(menu, GKeyHeld(), page_or_frame)) {
    delete menu;
    return;
  }
  std::weak_ptr<PageBrowser> weak = browser_;
  BrowserClient* client = client_;
  connect(menu, &QMenu::triggered, this, [weak, client](QAction* action) {
    bool ok = false;
    int id = action->data().toInt(&ok);
    if (!ok || id < kFirstDeveloperCommand || id > kLastDeveloperCommand) return;
    if (auto b = weak.lock()) client->OnContextMenuCommand(b.get(), id);
  });
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(event->globalPos());
}

bool BrowserView::HandleDragEnter(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  std::vector<std::string> files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    // The scripts see paths in the launcher's shape (GBK, backslashes).
    files.push_back(platform::FromSystemPath(url.toLocalFile().toStdString()));
  }
  if (files.empty()) return false;
  BroadcastPageEvent(DragEventText(files));
  return true;
}

void BrowserView::dragEnterEvent(QDragEnterEvent* event) {
  if (HandleDragEnter(event->mimeData())) {
    // The page never receives the files: it hears of them through the event.
    event->ignore();
    return;
  }
  QWebEngineView::dragEnterEvent(event);
}

QWebEngineView* BrowserView::createWindow(QWebEnginePage::WebWindowType) { return nullptr; }

bool NavigationAllowed(const QUrl& url, bool by_launcher, bool main_frame) {
  const QString scheme = url.scheme().toLower();
  static const QStringList kEngineSchemes = {QStringLiteral("http"),  QStringLiteral("https"),
                                             QStringLiteral("data"),  QStringLiteral("blob"),
                                             QStringLiteral("about"), QStringLiteral("devtools")};
  if (!kEngineSchemes.contains(scheme)) return false;
  // The developer tools' own page (test mode, the developer menu) and the
  // launcher's error page (a string page): the engine lets no page lead a
  // main frame to either scheme.
  if (!main_frame || by_launcher || scheme == QStringLiteral("devtools") || scheme == QStringLiteral("data")) {
    return true;
  }
  // The page itself (a link, a script, a form, a redirect) may take the main
  // frame only to another page of the launcher.
  return scheme == QStringLiteral("http") && url.host() == QStringLiteral("quill-marsh") && url.port(80) == 80 &&
         url.userInfo().isEmpty();
}

namespace {

BrowserClient* g_client = nullptr;
std::function<void()> g_splash_stopper;
std::function<void(int)> g_developer_hook;
std::atomic<void (*)()> g_hot_patch_starter{nullptr};

// "setting.ini" in the launcher's shape, for the file exports.
std::string SettingsIniPath() { return platform::FromSystemPath(runtime::SettingsFilePath()); }

}  // namespace

BrowserClient::BrowserClient(bool create_script_host) {
  if (auto factory = GetPageQueryHandlerFactory()) handler_ = factory();
  if (create_script_host) StartScriptHost();
  if (qApp) {
    key_tracker_ = new InputTracker(this);
    qApp->installEventFilter(key_tracker_);
  }
  g_client = this;
}

void BrowserClient::StartScriptHost() {
  using qm::scripthost::g_thread_set;
  using qm::scripthost::ThreadSet;
  if (!g_thread_set.load()) {
    auto* set = new ThreadSet;
    g_thread_set.store(set);
    // The workers run their start-up scripts while the start page loads:
    // the page's first queries wait in the workers' queues behind those
    // scripts, so none is refused and none runs early. The GUI thread goes
    // on with its events (a worker may show a message box).
    set->Start(6);
  }
}

BrowserClient::~BrowserClient() {
  if (g_client == this) g_client = nullptr;
  if (qApp && key_tracker_) qApp->removeEventFilter(key_tracker_);
  delete key_tracker_;
  std::vector<std::shared_ptr<PageBrowser>> browsers;
  {
    std::lock_guard<std::mutex> lock(browsers_lock_);
    browsers.swap(browsers_);
  }
  for (auto& b : browsers) {
    if (b->bridge_) b->bridge_->CancelAll();
    if (b->view_) {
      QObject::disconnect(b->view_, nullptr, nullptr, nullptr);
      delete b->view_.data();
    }
  }
}

BrowserClient* BrowserClient::Get() { return g_client; }

std::shared_ptr<PageBrowser> BrowserClient::FirstBrowser() {
  std::lock_guard<std::mutex> lock(browsers_lock_);
  return browsers_.empty() ? nullptr : browsers_.front();
}

std::shared_ptr<PageBrowser> BrowserClient::GetBrowser() {
  std::shared_ptr<PageBrowser> first = FirstBrowser();
  if (!first) engine::ShowMessageBoxUtf8("无法找到browser", "error", 0x10);
  return first;
}

std::vector<std::shared_ptr<PageBrowser>> BrowserClient::Browsers() {
  std::lock_guard<std::mutex> lock(browsers_lock_);
  return browsers_;
}

std::shared_ptr<PageBrowser> BrowserClient::CreateBrowser(QWidget* parent, const QString& url) {
  auto browser = std::make_shared<PageBrowser>(next_browser_id_++);
  browser->self_ = browser;
  auto* view = new BrowserView(this, parent);
  view->browser_ = browser;
  browser->view_ = view;
  auto* page =
      new LauncherPage(engine::EngineProfile() ? engine::EngineProfile() : QWebEngineProfile::defaultProfile(), view);
  view->setPage(page);
  engine::EngineWatchCertificateErrors(page);

  auto* bridge = new PageBridge(page, browser.get(), handler_.get());
  bridge->setParent(view);
  browser->bridge_ = bridge;
  auto* channel = new QWebChannel(view);
  channel->registerObject(QStringLiteral("qm_bridge"), bridge);
  page->setWebChannel(channel);
  browser->channel_ = channel;

  PageBrowser* raw = browser.get();
  QObject::connect(page, &QWebEnginePage::titleChanged, view,
                   [view](const QString& title) { view->setWindowTitle(title); });
  QObject::connect(page, &QWebEnginePage::loadFinished, view, [this, raw](bool ok) { OnLoadEnd(raw, ok); });
  QObject::connect(page, &QWebEnginePage::loadingChanged, view,
                   [this, raw](const QWebEngineLoadingInfo& info) { OnLoadingChanged(raw, info); });
  // A renderer that ended takes its page's open queries with it.
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, bridge,
                   [bridge, page](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     bridge->CancelAll();
                     if (status != QWebEnginePage::NormalTerminationStatus) {
                       qWarning("the renderer of %s ended (status %d, code %d)",
                                qPrintable(page->url().toDisplayString()), static_cast<int>(status), code);
                     }
                   });
  int id = browser->id();
  QObject::connect(view, &QObject::destroyed, [this, id] { OnBeforeClose(id); });

  if (parent) {
    if (!parent->layout()) {
      auto* layout = new QVBoxLayout(parent);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
    }
    parent->layout()->addWidget(view);
  } else {
    view->setAttribute(Qt::WA_DeleteOnClose, true);
  }
  {
    std::lock_guard<std::mutex> lock(browsers_lock_);
    browsers_.push_back(browser);
  }
  if (!url.isEmpty()) view->load(QUrl(url));
  return browser;
}

std::shared_ptr<PageBrowser> BrowserClient::ShowDevTools(PageBrowser* browser) {
  if (!browser || !browser->page()) return nullptr;
  std::shared_ptr<PageBrowser> tools = CreateBrowser(nullptr, QString());
  BrowserView* view = tools->view();
  // A window of its own, owned by the browser's window.
  view->setParent(browser->view()->window(), Qt::Window);
  view->setAttribute(Qt::WA_DeleteOnClose, true);
  view->setWindowTitle(QStringLiteral("DevTools"));
  browser->page()->setDevToolsPage(tools->page());
  view->resize(1000, 700);
  view->show();
  return tools;
}

void BrowserClient::OnBeforeClose(int browser_id) {
  std::lock_guard<std::mutex> lock(browsers_lock_);
  for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
    if ((*it)->id() == browser_id) {
      // The browser's open queries end with it (the bridge itself goes with
      // the view).
      if ((*it)->bridge_) (*it)->bridge_->CancelAll();
      (*it)->bridge_ = nullptr;
      browsers_.erase(it);
      return;
    }
  }
}

void BrowserClient::OnLoadingChanged(PageBrowser* browser, const QWebEngineLoadingInfo& info) {
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  // An HTTP error status is a finished load with a page of its own.
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) return;
  if (info.errorCode() == kLoadAborted) return;
  if (!browser->page()) return;
  std::string failed = info.url().toString().toStdString();
  std::string html = LoadErrorPage(failed, info.errorString().toStdString(), info.errorCode());
  browser->page()->setHtml(QString::fromStdString(html), info.url());
}

void BrowserClient::SetSplashStopper(std::function<void()> stop) { g_splash_stopper = std::move(stop); }
void BrowserClient::SetWindowHooks(const BrowserWindowHooks& hooks) { g_window_hooks = hooks; }
void BrowserClient::SetDeveloperCommandHookForTesting(std::function<void(int)> hook) {
  g_developer_hook = std::move(hook);
}

namespace {

// Calls `painted` once the page has run three animation frames from now on:
// by then a picture of what it holds now has reached the view. The frames
// are counted in a script world of the launcher's own (the page's scripts
// see nothing of it). The question is asked every 20 ms, one at a time (a
// page busy for seconds does not pile questions up), for 10 s at most; then
// `painted` is never called (the first show has a bound of its own). An
// answer that comes after that finds the wait over and does nothing: the
// timer may be gone by then. Without a page, at once.
void WhenPainted(QWebEnginePage* page, std::function<void()> painted) {
  if (!page) {
    painted();
    return;
  }
  const quint32 world = QWebEngineScript::ApplicationWorld;
  page->runJavaScript(QStringLiteral("window.qmFrames = 0; (function next() { requestAnimationFrame(function () {"
                                     " if (++window.qmFrames < 3) next(); }); })(); 1"),
                      world);
  struct Wait {
    QPointer<QTimer> timer;
    int ticks = 0;
    bool asking = false;  // a question has no answer yet
    std::function<void()> done;
    void End() {
      done = nullptr;
      if (timer) {
        timer->stop();
        timer->deleteLater();
      }
    }
  };
  constexpr int kTicks = 500;
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(painted);
  auto* timer = new QTimer(page);
  timer->setInterval(20);
  wait->timer = timer;
  QPointer<QWebEnginePage> guarded(page);
  QObject::connect(timer, &QTimer::timeout, page, [wait, guarded, world] {
    if (!guarded || ++wait->ticks > kTicks) {
      wait->End();
      return;
    }
    if (wait->asking) return;
    wait->asking = true;
    guarded->runJavaScript(QStringLiteral("window.qmFrames >= 3"), world, [wait](const QVariant& v) {
      wait->asking = false;
      if (!v.toBool() || !wait->done) return;
      auto call = std::move(wait->done);
      wait->End();
      call();
    });
  });
  timer->start();
}

}  // namespace

void BrowserClient::OnLoadEnd(PageBrowser* browser, bool ok) {
  if (g_first_load_done.load()) return;
  // Acts on the first load end only, on a timer (the GUI thread never sleeps).
  OnFirstLoadEnd(HandOverSteps(browser->self_));
}

FirstLoadSteps BrowserClient::HandOverSteps(std::weak_ptr<PageBrowser> weak) {
  return {[] {
            if (g_splash_stopper) g_splash_stopper();
          },
          [] {
            if (g_window_hooks.show_main_windows) g_window_hooks.show_main_windows();
          },
          [this, weak] {
            if (auto b = weak.lock()) ShowDevTools(b.get());
          },
          [weak](std::function<void()> painted) {
            // A hidden page runs no animation frames: only a page that
            // paints out of sight is waited for.
            auto b = weak.lock();
            bool unseen = g_window_hooks.paint_main_windows_unseen && g_window_hooks.paint_main_windows_unseen();
            WhenPainted(unseen && b ? b->page() : nullptr, std::move(painted));
          }};
}

bool BrowserClient::OnContextMenuCommand(PageBrowser* browser, int command_id) {
  if (command_id < kFirstDeveloperCommand || command_id > kLastDeveloperCommand) return false;
  if (!natives::GetInInner()) return false;
  if (g_developer_hook) {
    g_developer_hook(command_id);
    return true;
  }
  RunDeveloperCommand(browser, command_id);
  return true;
}

void BrowserClient::RunDeveloperCommand(PageBrowser* browser, int command_id) {
  using qm::scripthost::g_thread_set;
  switch (command_id) {
    case 26500:
      ShowDevTools(browser);
      break;
    case 26501:
      natives::ShellExecuteFile(runtime::GetAppFolders().CachePath(""), "", "", false, false);
      break;
    case 26502:
      if (auto* set = g_thread_set.load()) set->Dump();
      break;
    case 26503:
      natives::StartProgram("c:\\Windows\\System32\\cmd.exe", "", "", false);
      break;
    case 26504: {
      FILE* f = runtime::OpenFileRetry(SettingsIniPath(), "w");
      if (!f) {
        engine::ShowMessageBoxUtf8("无法打开setting.ini", "错误", 0);
        break;
      }
      std::fprintf(f, "[%s]\n", runtime::kGlobalSection);
      std::fputs("IsInInner = 1\n", f);
      std::fclose(f);
      if (g_window_hooks.quit_application) g_window_hooks.quit_application(true);
      break;
    }
    case 26505:
      if (auto* set = g_thread_set.load()) set->Post(5, nullptr, false, true, "util.DumpInfo() ", 0);
      break;
    case 26506:
      qm::runtime::RemoveFile(SettingsIniPath());
      if (g_window_hooks.quit_application) g_window_hooks.quit_application(true);
      break;
    default:
      break;
  }
}

void SetHotPatchThreadStarter(void (*start)()) { g_hot_patch_starter.store(start); }

void CreateBrowserInWindow(QWidget* window) {
  // The hot-patch thread and the script host start once the start page's
  // navigation is under way: their work (the six start-up scripts above all)
  // would otherwise take the processors the engine needs to begin it. No
  // page query can come before: queries arrive through the message loop,
  // which runs only after this returns.
  auto* client = new BrowserClient(false);
  QString url = QString::fromStdString(StartAddress(engine::EngineGlobalCommandLine()));
  std::shared_ptr<PageBrowser> browser = client->CreateBrowser(window, url);
  // The window shows in time even when its page never finishes loading.
  std::weak_ptr<PageBrowser> weak = browser;
  BoundFirstShow([client, weak] { return client->HandOverSteps(weak); }, FirstShowBoundMs());
  runtime::LogPrintf("hot patch enabled");
  if (auto start = g_hot_patch_starter.load()) start();
  client->StartScriptHost();
  // Until the page has painted, the window shows the pages' background
  // colour, never the engine's white.
  const QColor background(kPageBackground);
  if (browser && browser->page()) browser->page()->setBackgroundColor(background);
  for (QWidget* w : {static_cast<QWidget*>(window), static_cast<QWidget*>(browser ? browser->view() : nullptr)}) {
    if (!w) continue;
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, background);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
  }
}

}  // namespace qm::browser
