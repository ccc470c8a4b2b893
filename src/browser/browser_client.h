// The one browser client of the launcher: creates the script host, keeps the
// list of open browsers (the main page, developer tools), routes
// page queries to the page query handler, shows the error page of failed
// loads, runs the first-load hand-over, offers the developer menu while G is
// held, drags the main window by the page's top strip and turns files
// dragged onto the page into a page event.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEngineView>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/first_load.h"
#include "browser/page_query.h"

namespace qm::browser {

// The main window's side of the browser: the drag strip moves it, the first
// load has its page painted out of sight and then shows it, two developer
// commands quit through the normal quit.
struct BrowserWindowHooks {
  void (*move_main_window_by)(int dx, int dy) = nullptr;
  void (*show_main_windows)() = nullptr;
  bool (*paint_main_windows_unseen)() = nullptr;
  void (*quit_application)(bool force) = nullptr;
};

// Whether a frame may go to `url`. Only the engine's own schemes load; an
// address of any other scheme goes nowhere, never to the system's opener. A
// main frame goes where the launcher itself sends it (`by_launcher`: its
// start address, a script's navigation, a reload); what a page starts there
// (a link, a script, a form, a redirect) may lead only to the launcher's own
// pages. Subframes (layers, remote pages) go anywhere on the web schemes.
bool NavigationAllowed(const QUrl& url, bool by_launcher, bool main_frame);

}  // namespace qm::browser

class QMenu;
class QMimeData;
class QWebEnginePage;
class QWebChannel;
namespace qm::browser {

class BrowserClient;

class PageBridge;
class BrowserView;

// One open browser. The view, page and bridge belong to the GUI thread;
// LoadUrl and Reload may be called from any thread.
// The pages' background colour: the main window paints it until its page has.
constexpr char kPageBackground[] = "#12161f";

class PageBrowser {
 public:
  PageBrowser(int id) : id_(id) {}
  int id() const { return id_; }
  BrowserView* view() const { return view_; }
  QWebEnginePage* page() const;
  PageBridge* bridge() const { return bridge_; }

  void LoadUrl(const std::string& url_utf8);
  void Reload();

 private:
  friend class BrowserClient;
  int id_;
  QPointer<BrowserView> view_;
  PageBridge* bridge_ = nullptr;  // owned by the view
  QWebChannel* channel_ = nullptr;
  std::weak_ptr<PageBrowser> self_;
};

class BrowserView : public QWebEngineView {
  Q_OBJECT
 public:
  BrowserView(BrowserClient* client, QWidget* parent);
  std::shared_ptr<PageBrowser> browser() const { return browser_.lock(); }

  // The developer menu on a menu that holds the engine's own items: with G
  // held, a separator (when there are items) and the seven entries (when the
  // menu is for the page or a frame); without G, nothing at all. Returns
  // whether a menu is shown.
  static bool PrepareContextMenu(QMenu* menu, bool g_held, bool page_or_frame);
  // Files dragged onto the page: the page event, and the drag is refused.
  // False for drags without files.
  bool HandleDragEnter(const QMimeData* data);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  QWebEngineView* createWindow(QWebEnginePage::WebWindowType type) override;

 private:
  friend class BrowserClient;
  BrowserClient* client_;
  std::weak_ptr<PageBrowser> browser_;
};

// The height of the page's top strip that drags the window (50 at load).
extern std::atomic<int32_t> g_drag_height;

// Whether the key G is held down now (tracked from key events).
bool GKeyHeld();
void SetGKeyHeldForTesting(int held);  // 1 held, 0 not, -1 track again

class BrowserClient {
 public:
  // Creates the script host (six workers, each having run "ui/lua/init.lua")
  // unless told not to (tests), and the page query handler.
  explicit BrowserClient(bool create_script_host = true);
  // Creates and starts the script host now when there is none yet: the
  // client made without it starts it once the start page's navigation is
  // under way. GUI thread.
  void StartScriptHost();
  ~BrowserClient();
  BrowserClient(const BrowserClient&) = delete;
  BrowserClient& operator=(const BrowserClient&) = delete;

  // The one client (null before it exists).
  static BrowserClient* Get();

  // The first open browser; with none, the box "无法找到browser" and null.
  // Any thread.
  std::shared_ptr<PageBrowser> GetBrowser();
  // The same without the box.
  std::shared_ptr<PageBrowser> FirstBrowser();
  std::vector<std::shared_ptr<PageBrowser>> Browsers();

  // GUI thread. A browser filling `parent` (or a window of its own when
  // parent is null) that loads `url` (nothing when empty).
  std::shared_ptr<PageBrowser> CreateBrowser(QWidget* parent, const QString& url);
  // Developer tools for a browser, in a window of their own titled
  // "DevTools"; they join the browser list.
  std::shared_ptr<PageBrowser> ShowDevTools(PageBrowser* browser);
  // A developer menu command: runs it and returns true only for ids 26500 to
  // 26506 while the scripts have set the developer flag.
  bool OnContextMenuCommand(PageBrowser* browser, int command_id);

  PageQueryHandler* query_handler() const { return handler_.get(); }

  // The first-load hand-over's steps for the main browser. GUI thread.
  FirstLoadSteps HandOverSteps(std::weak_ptr<PageBrowser> browser);

  // The splash's stop, run by the first-load hand-over (browser/first_load.h)
  // before the main window shows.
  static void SetSplashStopper(std::function<void()> stop);

  // What the browser asks of the main window; the window installs it when it
  // is created (without one, these requests do nothing). GUI thread.
  static void SetWindowHooks(const BrowserWindowHooks& hooks);

  // Test seam: the developer commands run this instead.
  static void SetDeveloperCommandHookForTesting(std::function<void(int)> hook);

 private:
  friend class BrowserView;
  void OnLoadEnd(PageBrowser* browser, bool ok);
  void OnLoadingChanged(PageBrowser* browser, const class QWebEngineLoadingInfo& info);
  void OnBeforeClose(int browser_id);
  void RunDeveloperCommand(PageBrowser* browser, int command_id);

  std::unique_ptr<PageQueryHandler> handler_;
  std::mutex browsers_lock_;
  std::vector<std::shared_ptr<PageBrowser>> browsers_;
  int next_browser_id_ = 1;
  class QObject* key_tracker_ = nullptr;
};

// Creates the client and the main browser inside `window` (the frame), at
// the start address: the switch "url", else "http://quill-marsh/ui/html/main.html".
void CreateBrowserInWindow(QWidget* window);
// Starts the hot-patch thread (set by the script host's start-up; optional).
void SetHotPatchThreadStarter(void (*start)());

}  // namespace qm::browser
