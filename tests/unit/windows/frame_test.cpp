// The browser host in the real engine, offscreen: the application object's
// switches, "lt" and the page queries in a page and its frame, other origins
// left out, the error page, titles, the developer menu, file drags, the drag
// strip, the frame window with its tray and events, and the quit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_client.h"
#include "browser/browser_texts.h"
#include "browser/first_load.h"
#include "browser/launcher_app.h"
#include "browser/page_bridge.h"
#include "browser/page_query.h"
#include "engine/engine.h"
#include "natives/exports_misc.h"
#include "platform/path.h"
#include "resources/resource_endpoint.h"
#include "resources/resource_image.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"
#include "unit/common/engine_env.h"
#include "unit/common/temp_folder.h"
#include "windows/exports_frame.h"
#include "windows/frame.h"

namespace fs = std::filesystem;
using qm::browser::BrowserView;
using qm::browser::PageBrowser;

namespace {

using namespace qm::test;

// Root of the per-run folder tree, created once by SetUpTestSuite with mkdtemp and removed by
// RootCleanup at process end; every path helper below is built from it, so they are only
// meaningful after the suite's setup has run.
fs::path g_root;

// The settings file that tests rewrite and read back byte for byte; a test that changes it writes
// "[Global]\n" back before it ends, so the next test starts from that content.
fs::path SettingsIni() { return g_root / "setting.ini"; }
// Cache folder beside the fake executable; the log qm_0.log that several tests read lands here,
// and the engine's cache goes in its "cef" subfolder.
fs::path CacheFolder() { return g_root / "out/Release/cache"; }

// Page events seen by the tests.
std::mutex g_events_lock;
// Shared with other threads (the launch-again box runs on a thread of its own), so every access
// goes through g_events_lock.
std::vector<std::string> g_events;
// Installed as the page-event observer in SetUpTestSuite; keeps each event text in arrival order.
void ObserveEvent(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_events_lock);
  g_events.push_back(text);
}
// Swapping under the lock empties the shared list and hands back its old contents, so each event
// is taken once; SetUp calls it to drop whatever earlier tests left behind.
std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_events_lock);
  std::vector<std::string> out;
  out.swap(g_events);
  return out;
}
// Whether `want` appears in `events` in this order (other events, such as
// activations by the window system, may come between).
bool InOrder(const std::vector<std::string>& events, const std::vector<std::string>& want) {
  // Index of the next wanted event; it only advances on an exact match, so this is a subsequence
  // check. Example: events {a, x, b} with want {a, b} ends with i == 2 and returns true, while
  // want {b, a} stops at i == 1 and returns false.
  size_t i = 0;
  for (const auto& e : events)
    if (i < want.size() && e == want[i]) ++i;
  return i == want.size();
}
// Counts exact matches only; each comparison adds 0 or 1.
int CountEvent(const std::vector<std::string>& events, const char* text) {
  int n = 0;
  for (const auto& e : events) n += e == text;
  return n;
}

// A query handler that records and answers as the request says:
// "echo:X" answers X once; "keep" keeps the query open for the test;
// "refuse" is not handled.
struct Query {
  std::string origin;
  std::u16string request;
  // Copied from the query; a persistent query may be answered many times until it is ended or
  // cancelled.
  bool persistent = false;
  int64_t id = 0;
};

// Every query is recorded under the mutex before it is answered, so tests can inspect refused
// requests as well; the instance is built by MakeRecordingHandler and reached through g_handler.
class RecordingHandler : public qm::browser::PageQueryHandler {
 public:
  // Dispatches on the request text: "echo:pong" succeeds at once with "pong", "keep" holds the
  // callback for the test, and anything else returns false, which the page receives as failure -1
  // "Unhandled query".
  bool OnQuery(PageBrowser* browser, const std::string& frame_origin, int64_t query_id, std::u16string_view request,
               bool persistent, qm::browser::PageQueryCallback* callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queries.push_back({frame_origin, std::u16string(request), persistent, query_id});
    }
    // substr(0, 5) on a shorter view returns the whole view, so short requests simply fail this
    // comparison and fall through.
    if (request.substr(0, 5) == u"echo:") {
      callback->Success(std::u16string(request.substr(5)));
      return true;
    }
    if (request == u"keep") {
      // The kept callback outlives this call, so a reference is taken here and given back in
      // Reset.
      callback->AddRef();
      std::lock_guard<std::mutex> lock(mutex);
      kept.push_back(callback);
      return true;
    }
    return false;
  }
  // Records which query id the page cancelled; the persistent-query test compares it with the id
  // that cefQuery returned.
  void OnQueryCanceled(PageBrowser*, int64_t query_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    canceled.push_back(query_id);
  }
  // Run by each test's SetUp: releases the references held for kept callbacks, then clears every
  // record so counts start at zero.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto* k : kept) k->Release();
    kept.clear();
    queries.clear();
    canceled.clear();
  }
  // Locked read, usable from wait predicates while answers arrive.
  size_t QueryCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return queries.size();
  }

  std::mutex mutex;
  std::vector<Query> queries;
  std::vector<qm::browser::PageQueryCallback*> kept;
  std::vector<int64_t> canceled;
};

// Set by the factory whenever a handler is made; SetUpTestSuite asserts it is non-null right after
// constructing BrowserClient, so the tests rely on the client building its handler at
// construction.
RecordingHandler* g_handler = nullptr;
std::unique_ptr<qm::browser::PageQueryHandler> MakeRecordingHandler() {
  auto h = std::make_unique<RecordingHandler>();
  g_handler = h.get();
  return h;
}

// Counts calls of the end-loop hook installed in place of ending the real event loop; the quit
// tests wait for it to reach 1, or 2 after a second quit.
std::atomic<int> g_end_loop_calls{0};

// Removes the test root when the process is done with it.
class RootCleanup : public ::testing::Environment {
 public:
  // Does nothing when no root was made or QM_KEEP_TEST_ROOT is set, which leaves the files on disk
  // for inspection.
  void TearDown() override {
    if (g_root.empty() || std::getenv("QM_KEEP_TEST_ROOT")) return;
    // The engine writes its profile until it goes: pages first, then it.
    qm::windows::ResetFrameForTesting();
    if (qm::browser::BrowserClient::Get()) {
      for (auto& b : qm::browser::BrowserClient::Get()->Browsers()) delete b->view();
    }
    qm::engine::EngineShutdown();
    // The error_code overload of remove_all reports failure without throwing during teardown.
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};
// Registering the environment makes gtest run its TearDown once after all tests; the pointer only
// exists so that registration happens during static initialisation.
const auto* const g_cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process: the quit suite shares the engine and the client.
    static bool done = false;
    // The static flag makes every later suite, including QuitTest which derives from this fixture,
    // return here and reuse the engine, client and handler built by the first.
    if (done) return;
    done = true;
    // mkdtemp fills in the XXXXXX of the buffer and returns that same buffer, so g_root becomes
    // the directory it created.
    std::string tmpl = qm::test::TempPath("qm_browser_XXXXXX");
    g_root = mkdtemp(tmpl.data());
    // A fake executable path inside the root: the app folders are derived from it, and the tests
    // write settings, logs and ui/html pages relative to g_root expecting them to be found from
    // this location.
    fs::path exe = g_root / "out/Release/Quillmarsh.exe";
    fs::create_directories(CacheFolder());
    // Set before the folders are initialised and before any settings are read.
    setenv("QM_SETTINGS_EXE_PATH", exe.c_str(), 1);
    qm::runtime::GetAppFolders().InitFromExecutablePath(qm::platform::FromSystemPath(exe.string()));
    WriteFile(SettingsIni(), "[Global]\n");
    // The log goes into the cache folder, which is where Log() and the other tests read qm_0.log
    // from.
    qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder());
    qm::runtime::OpenGatherFile();

    // Pages of the launcher's origin, served as loose files.
    WriteFile(g_root / "ui/html/lt_test.html",
              "<html><head><title>lt page</title></head><body>"
              "<iframe id=\"f\" src=\"lt_frame.html\"></iframe></body></html>");
    WriteFile(g_root / "ui/html/lt_frame.html", "<html><body>frame</body></html>");
    WriteFile(g_root / "ui/html/titled.html", "<html><head><title>Quill title</title></head><body></body></html>");

    // Order matters: the endpoint must run before its host-resolver rules can be added as a
    // start-up switch, and the switch must be added before EngineInitialize, which is what sends
    // the launcher's host name to these loose files.
    ASSERT_TRUE(qm::resources::StartResourceEndpoint());
    qm::engine::EngineAddStartupSwitch("host-resolver-rules=" + qm::resources::ResourceHostResolverRules());
    // Static so that the arguments outlive this function; EngineInitialize receives their
    // addresses.
    static int argc = 1;
    static char arg0[] = "qm_browser_tests";
    static char* argv[] = {arg0, nullptr};
    qm::engine::EngineSettings settings;
    settings.cache_path = (CacheFolder() / "cef").string();
    // Static for the same reason: the engine receives its address and the object must last for the
    // rest of the process.
    static qm::browser::LauncherApp app;
    ASSERT_TRUE(qm::engine::EngineInitialize(argc, argv, settings, &app));
    qm::engine::EngineProfile()->setUrlRequestInterceptor(new SecretInterceptor());

    // Hooks go in before the client exists so that its first page and handler already use them.
    qm::browser::SetPageEventObserverForTesting(&ObserveEvent);
    qm::browser::SetPageQueryHandlerFactory(&MakeRecordingHandler);
    // Quit tests count calls here instead of letting the quit end the real event loop.
    qm::windows::SetEndLoopForTesting([] { g_end_loop_calls.fetch_add(1); });
    // The pointer is not kept; everything later reaches the client through BrowserClient::Get.
    new qm::browser::BrowserClient(false);  // no script host in these tests
    ASSERT_NE(g_handler, nullptr);
  }

  void SetUp() override {
    // Each test starts with no pending events, empty handler records and the same G-key state.
    TakeEvents();
    g_handler->Reset();
    qm::browser::SetGKeyHeldForTesting(-1);
  }

  void TearDown() override {
    for (auto& b : qm::browser::BrowserClient::Get()->Browsers()) {
      // Only top-level views are deleted; a view parented into the frame window is owned by that
      // widget under Qt's parent rules.
      if (b->view() && !b->view()->parentWidget()) delete b->view();
    }
    WaitFor([] { return true; }, 0);
  }

  // The browser is created without a parent widget, so its view is a hidden top-level of 640x480;
  // with a non-empty url it loads it and records a non-fatal failure if the load does not finish.
  std::shared_ptr<PageBrowser> NewBrowser(const QString& url) {
    auto b = qm::browser::BrowserClient::Get()->CreateBrowser(nullptr, QString());
    b->view()->resize(640, 480);
    if (!url.isEmpty()) {
      EXPECT_TRUE(LoadAndWait(b.get(), url));
    }
    return b;
  }
};

// Each case writes a settings file and checks both command lines: only EnableGpu=1 keeps the
// browser's GPU (missing, 0 and 2 all add disable-gpu), and a child gets disable-gpu whenever the
// browser would, or when start-up has marked the GPU as disabled.
TEST_F(BrowserTest, GpuSettingGivesTheSwitchesOfBrowserAndChildren) {
  qm::browser::LauncherApp app;
  struct Case {
    const char* setting;
    bool disable_gpu_switch;  // start-up saw "disable-gpu" on its command line
    bool want_browser_disable_gpu;
    bool want_child_disable_gpu;
  } cases[] = {
      {"[Global]\n", false, true, true},
      {"[Global]\nEnableGpu=0\n", false, true, true},
      {"[Global]\nEnableGpu=2\n", false, true, true},
      {"[Global]\nEnableGpu=1\n", false, false, false},
      {"[Global]\nEnableGpu=1\n", true, false, true},
  };
  for (const Case& c : cases) {
    WriteFile(SettingsIni(), c.setting);
    // Cleared before every case so the following call reads the newly written file; the cases
    // differ only in that file.
    qm::runtime::g_gpu_setting_read.store(false);
    qm::engine::EngineCommandLine browser(std::vector<std::string>{"Quillmarsh.exe"});
    // An empty process type is the browser process, which gets no-proxy-server in every case.
    app.OnBeforeCommandLineProcessing("", browser);
    EXPECT_EQ(browser.HasSwitch("disable-gpu"), c.want_browser_disable_gpu) << c.setting;
    EXPECT_TRUE(browser.HasSwitch("no-proxy-server"));
    // Only the last case sets this: the browser keeps its GPU with EnableGpu=1, but the renderer
    // child is still given disable-gpu.
    if (c.disable_gpu_switch)
      qm::runtime::GetLaunchState().gpu_disabled = true;  // as start-up does after the engine starts
    qm::engine::EngineCommandLine child(std::vector<std::string>{"helper", "--type=renderer"});
    app.OnBeforeChildProcessLaunch(child);
    EXPECT_EQ(child.HasSwitch("disable-gpu"), c.want_child_disable_gpu) << c.setting;
    // For a named sub-process type the handler appends nothing: argv() still holds a single entry
    // after the call.
    qm::engine::EngineCommandLine sub(std::vector<std::string>{"helper", "--type=renderer"});
    app.OnBeforeCommandLineProcessing("renderer", sub);
    EXPECT_EQ(sub.argv().size(), 1u);
  }
  WriteFile(SettingsIni(), "[Global]\n");
}

TEST_F(BrowserTest, LtInPageAndFrameReadOnly) {
  // The test page holds an iframe of the same launcher origin, so both the page and its frame
  // should receive the bindings.
  auto b = NewBrowser(QStringLiteral("http://quill-marsh/ui/html/lt_test.html"));
  QWebEnginePage* page = b->page();
  const QString values = QStringLiteral(
      "[lt.MAIN_THREAD, lt.PATCH_THREAD, lt.EXEC_THREAD, lt.P2P_THREAD, lt.CALLBACK_THREAD, lt.GATHER_THREAD].join()");
  // The six thread constants read 0 to 5 in this order.
  EXPECT_EQ(RunJs(page, values).toString(), QStringLiteral("0,1,2,3,4,5"));
  // The assignment is ignored without an error, so reading back still gives 4: the constants are
  // read-only even though lt itself stays a writable property.
  EXPECT_EQ(RunJs(page, QStringLiteral("lt.CALLBACK_THREAD = 9; lt.CALLBACK_THREAD")).toInt(), 4);
  EXPECT_EQ(RunJs(page, QStringLiteral("typeof cefQuery + ' ' + typeof cefQueryCancel + ' ' + typeof QWebChannel"))
                .toString(),
            QStringLiteral("function function undefined"));
  // "lt" itself is an ordinary property of the window.
  EXPECT_EQ(RunJs(page, QStringLiteral("Object.getOwnPropertyDescriptor(window, 'lt').writable")).toBool(), true);

  // The frame has its own.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("document.getElementById('f').contentDocument.readyState"),
                        QStringLiteral("complete")));
  // Prefix that binds w to the iframe's window; each script below starts with it, and it only
  // works once the frame document is complete.
  const QString frame = QStringLiteral("var w = document.getElementById('f').contentWindow; ");
  // The frame gets its own lt object rather than sharing the top window's.
  EXPECT_EQ(RunJs(page, frame + QStringLiteral("w.lt !== window.lt")).toBool(), true);
  EXPECT_EQ(
      RunJs(page, frame + QStringLiteral("[w.lt.MAIN_THREAD, w.lt.PATCH_THREAD, w.lt.EXEC_THREAD, w.lt.P2P_THREAD, "
                                         "w.lt.CALLBACK_THREAD, w.lt.GATHER_THREAD].join()"))
          .toString(),
      QStringLiteral("0,1,2,3,4,5"));
  // Same read-only rule inside the frame: 7 is dropped and 4 remains.
  EXPECT_EQ(RunJs(page, frame + QStringLiteral("w.lt.CALLBACK_THREAD = 7; w.lt.CALLBACK_THREAD")).toInt(), 4);
  EXPECT_EQ(RunJs(page, frame + QStringLiteral("typeof w.cefQuery")).toString(), QStringLiteral("function"));
}

TEST_F(BrowserTest, QueriesFromPageAndFrameReachTheHandler) {
  auto b = NewBrowser(QStringLiteral("http://quill-marsh/ui/html/lt_test.html"));
  QWebEnginePage* page = b->page();
  // Two queries are sent together, and their answers may arrive in either order.
  RunJs(page, QStringLiteral(R"(
    window.__log = [];
    cefQuery({request: 'echo:pong', onSuccess: r => __log.push('ok ' + r), onFailure: (c, m) => __log.push('fail ' + c + ' ' + m)});
    cefQuery({request: 'refuse', onSuccess: r => __log.push('ok ' + r), onFailure: (c, m) => __log.push('fail ' + c + ' ' + m)});
    true;)"));
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__log.length"), QStringLiteral("2")));
  // Sorting makes the order fixed: "fail ..." sorts before "ok ...".
  QString log = RunJs(page, QStringLiteral("__log.sort().join('|')")).toString();
  EXPECT_EQ(log, QStringLiteral("fail -1 Unhandled query|ok pong"));
  {
    std::lock_guard<std::mutex> lock(g_handler->mutex);
    // Both queries reached the handler, the refused one included; the first record is the echo
    // query, which was sent first.
    ASSERT_EQ(g_handler->queries.size(), 2u);
    EXPECT_EQ(g_handler->queries[0].origin, "http://quill-marsh");
    EXPECT_EQ(g_handler->queries[0].request, u"echo:pong");
    EXPECT_FALSE(g_handler->queries[0].persistent);
  }

  // From the frame, through the top frame's channel.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("document.getElementById('f').contentDocument.readyState"),
                        QStringLiteral("complete")));
  // The frame's query is answered to the frame's own callback, which writes into the top window's
  // __frame so the test can poll it.
  RunJs(page, QStringLiteral(R"(
    window.__frame = '';
    document.getElementById('f').contentWindow.cefQuery({request: 'echo:from frame', onSuccess: r => window.__frame = r});
    true;)"));
  EXPECT_TRUE(WaitForJs(page, QStringLiteral("window.__frame"), QStringLiteral("from frame")));
}

TEST_F(BrowserTest, PersistentQueryAnswersUntilItsEndAndCancel) {
  auto b = NewBrowser(QStringLiteral("http://quill-marsh/ui/html/lt_test.html"));
  QWebEnginePage* page = b->page();
  RunJs(page, QStringLiteral(R"(
    window.__got = [];
    window.__id = cefQuery({request: 'keep', persistent: true, onSuccess: r => __got.push(r), onFailure: (c, m) => __got.push('end ' + c + ' ' + m)});
    true;)"));
  // The handler receives the query asynchronously; waiting until kept has one entry prevents
  // reading kept[0] before it exists.
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> l(g_handler->mutex);
        return g_handler->kept.size() == 1;
      },
      10000));
  qm::browser::PageQueryCallback* cb;
  {
    std::lock_guard<std::mutex> lock(g_handler->mutex);
    cb = g_handler->kept[0];
    EXPECT_TRUE(g_handler->queries[0].persistent);
  }
  // Answers from another thread, as the workers give them.
  std::thread([cb] {
    // Answers are given from a non-GUI thread; once Failure ends the query, the later "late"
    // answer never reaches the page, so exactly three entries arrive.
    cb->Success(u"one");
    cb->Success(u"two");
    cb->Failure(0, u"Successfully terminated");
    cb->Success(u"late");
  }).join();
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__got.length"), QStringLiteral("3")));
  EXPECT_EQ(RunJs(page, QStringLiteral("__got.join('|')")).toString(),
            QStringLiteral("one|two|end 0 Successfully terminated"));
  // Ending the query with Failure leaves the bridge with no open query.
  EXPECT_EQ(b->bridge()->open_queries(), 0u);

  // A cancelled query hears nothing more, and the handler hears of it.
  RunJs(page, QStringLiteral(R"(
    window.__got2 = [];
    window.__id2 = cefQuery({request: 'keep', persistent: true, onSuccess: r => __got2.push(r)});
    true;)"));
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> l(g_handler->mutex);
        return g_handler->kept.size() == 2;
      },
      10000));
  // The id passed here is the one cefQuery returned, and the handler must report that same id as
  // cancelled.
  RunJs(page, QStringLiteral("cefQueryCancel(__id2); true"));
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> l(g_handler->mutex);
        return g_handler->canceled.size() == 1;
      },
      10000));
  {
    std::lock_guard<std::mutex> lock(g_handler->mutex);
    EXPECT_EQ(g_handler->canceled[0], RunJs(page, QStringLiteral("__id2")).toLongLong());
    // Answering a cancelled query is still allowed, but no page callback runs.
    g_handler->kept[1]->Success(u"after cancel");
  }
  // The predicate never holds, so this simply waits 300 ms for any stray answer to reach the page.
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(RunJs(page, QStringLiteral("__got2.length")).toInt(), 0);

  // A new document ends what the old one left open.
  RunJs(page, QStringLiteral("cefQuery({request: 'keep', persistent: true}); true"));
  // One persistent query is left open; loading a different document must bring the count back to
  // zero.
  ASSERT_TRUE(WaitFor([&] { return b->bridge()->open_queries() == 1; }, 10000));
  ASSERT_TRUE(LoadAndWait(b.get(), QStringLiteral("http://quill-marsh/ui/html/lt_frame.html")));
  EXPECT_TRUE(WaitFor([&] { return b->bridge()->open_queries() == 0; }, 10000));
}

TEST_F(BrowserTest, OtherOriginsGetNothing) {
  auto b = NewBrowser(QString());
  bool finished = false;
  // setHtml does not go through LoadAndWait, so completion is watched through loadFinished
  // directly.
  QObject::connect(b->page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  b->page()->setHtml(QStringLiteral("<html><body>remote<iframe src=\"about:blank\"></iframe></body></html>"),
                     QUrl(QStringLiteral("http://remote.invalid/page.html")));
  ASSERT_TRUE(WaitFor([&] { return finished; }, 30000));
  // A page with a foreign base URL gets none of the four bindings.
  EXPECT_EQ(RunJs(b->page(), QStringLiteral("typeof lt + typeof cefQuery + typeof cefQueryCancel + typeof QWebChannel"))
                .toString(),
            QStringLiteral("undefinedundefinedundefinedundefined"));
  // Whatever reaches the native side from such a page is refused there too.
  size_t before = g_handler->QueryCount();
  // Calls the bridge directly as a page would, with id 41; the handler's count does not change, so
  // the native side refuses the query as well.
  b->bridge()->query(41, QStringLiteral("echo:x"), false);
  EXPECT_EQ(g_handler->QueryCount(), before);
}

TEST_F(BrowserTest, LoadErrorPageAndTitle) {
  auto b = NewBrowser(QString());
  // A loopback port that nothing listens on: taken from the system, then let go.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const QString url = QStringLiteral("http://127.0.0.1:%1/nothing").arg(ntohs(addr.sin_port));
  b->view()->load(QUrl(url));
  const QString want = QStringLiteral("Failed to load URL ") + url + QStringLiteral(" with error ");
  // Slices the h2 text to the length of the wanted prefix; the fallback object keeps the script
  // from throwing before the h2 exists.
  EXPECT_TRUE(WaitForJs(
      b->page(),
      QStringLiteral("(document.querySelector('h2') || {textContent: ''}).textContent.slice(0, %1)").arg(want.size()),
      want, 30000));
  QString heading = RunJs(b->page(), QStringLiteral("document.querySelector('h2').textContent")).toString();
  // The heading ends with the error code in parentheses, which is -102 for this connection.
  EXPECT_TRUE(heading.endsWith(QStringLiteral("(-102)."))) << heading.toStdString();
  // The page keeps the failed URL as its own rather than showing an error-page URL.
  EXPECT_EQ(b->page()->url().toString(), url);

  ASSERT_TRUE(LoadAndWait(b.get(), QStringLiteral("http://quill-marsh/ui/html/titled.html")));
  // The page title becomes the view's window title asynchronously, so it is polled.
  EXPECT_TRUE(WaitFor([&] { return b->view()->windowTitle() == QStringLiteral("Quill title"); }, 10000));
}

// A page no one sees keeps the priority of its process: the start page
// loads in the hidden window, and a lowered priority left it a small share
// of a busy machine while the player looked at the splash.
TEST_F(BrowserTest, HiddenPageKeepsItsProcessPriority) {
  auto b = NewBrowser(QStringLiteral("http://quill-marsh/ui/html/titled.html"));
  // A browser without a parent widget is never shown, which is the case this test checks.
  ASSERT_FALSE(b->view()->isVisible());
  const qint64 pid = b->page()->renderProcessPid();
  ASSERT_GT(pid, 0);
  // errno is cleared because getpriority may legitimately return -1; only errno tells a failure
  // apart.
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  const int page = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  ASSERT_EQ(errno, 0);
  // The renderer's nice value equals the test process's own.
  EXPECT_EQ(page, own);
}

TEST_F(BrowserTest, DeveloperMenuMatrix) {
  // The menu: nothing without G; with G the engine's items, a separator and
  // the seven entries.
  for (bool g : {false, true}) {
    for (bool page_or_frame : {false, true}) {
      for (int engine_items : {0, 2}) {
        QMenu menu;
        for (int i = 0; i < engine_items; ++i) menu.addAction(QStringLiteral("engine"));
        // Runs over every combination of G held, a page or frame target, and 0 or 2 engine items.
        bool shown = BrowserView::PrepareContextMenu(&menu, g, page_or_frame);
        // Expected item count: none without G; only the engine items when the target is not a page
        // or frame; otherwise the engine items, one separator if there are any, and 7. Example: G,
        // page, 2 items gives 2 + 1 + 7 = 10; with 0 items it gives 7.
        int want = !g ? 0 : !page_or_frame ? engine_items : engine_items + (engine_items ? 1 : 0) + 7;
        EXPECT_EQ(menu.actions().size(), want) << g << page_or_frame << engine_items;
        EXPECT_EQ(shown, want > 0) << g << page_or_frame << engine_items;
        if (g && page_or_frame) {
          auto actions = menu.actions();
          // The first of the seven entries sits at want - 7 and carries 26500 as its data; the
          // last sits at want - 1.
          EXPECT_EQ(actions[want - 7]->text(), QStringLiteral("&Show DevTools"));
          EXPECT_EQ(actions[want - 7]->data().toInt(), 26500);
          EXPECT_EQ(actions[want - 1]->text(), QStringLiteral("Reset VRB settings"));
          if (engine_items) {
            // The separator comes directly after the engine items.
            EXPECT_TRUE(actions[engine_items]->isSeparator());
          }
        }
      }
    }
  }

  // G is followed from the key events of any widget.
  QWidget widget;
  // G is tracked from key events sent to a plain widget; releasing another key (H) leaves it held,
  // and only releasing G clears it.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"));
  QCoreApplication::sendEvent(&widget, &press);
  EXPECT_TRUE(qm::browser::GKeyHeld());
  QKeyEvent other(QEvent::KeyRelease, Qt::Key_H, Qt::NoModifier, QStringLiteral("h"));
  QCoreApplication::sendEvent(&widget, &other);
  EXPECT_TRUE(qm::browser::GKeyHeld());
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"));
  QCoreApplication::sendEvent(&widget, &release);
  EXPECT_FALSE(qm::browser::GKeyHeld());

  // The commands act only with the developer flag, and only ids 26500-26506.
  std::vector<int> ran;
  // The hook records which command ids would run instead of running them.
  qm::browser::BrowserClient::SetDeveloperCommandHookForTesting([&](int id) { ran.push_back(id); });
  for (bool inner : {false, true}) {
    // The developer flag: without it no id is handled; with it only 26500 through 26506 are, so
    // 26499, 26507 and 100 stay unhandled.
    qm_SetInInner(inner);
    for (int id : {26499, 26500, 26501, 26502, 26503, 26504, 26505, 26506, 26507, 100}) {
      ran.clear();
      bool handled = qm::browser::BrowserClient::Get()->OnContextMenuCommand(nullptr, id);
      bool want = inner && id >= 26500 && id <= 26506;
      EXPECT_EQ(handled, want) << inner << " " << id;
      EXPECT_EQ(ran, want ? std::vector<int>{id} : std::vector<int>{}) << inner << " " << id;
    }
  }
  qm::browser::BrowserClient::SetDeveloperCommandHookForTesting(nullptr);

  // "Dump info" without a script host does nothing else: settings stay.
  WriteFile(SettingsIni(), "[Global]\nEnableGpu=1\n");
  EXPECT_TRUE(qm::browser::BrowserClient::Get()->OnContextMenuCommand(nullptr, 26505));
  EXPECT_EQ(ReadFile(SettingsIni()), "[Global]\nEnableGpu=1\n");
  // Clears the developer flag and restores the default settings for later tests.
  qm_SetInInner(false);
  WriteFile(SettingsIni(), "[Global]\n");
}

TEST_F(BrowserTest, DevToolsJoinTheBrowserList) {
  auto b = NewBrowser(QStringLiteral("http://quill-marsh/ui/html/titled.html"));
  size_t before = qm::browser::BrowserClient::Get()->Browsers().size();
  // The tools are a browser of their own, appended at the end of the client's list as a top-level
  // window titled "DevTools".
  auto tools = qm::browser::BrowserClient::Get()->ShowDevTools(b.get());
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(qm::browser::BrowserClient::Get()->Browsers().size(), before + 1);
  EXPECT_EQ(qm::browser::BrowserClient::Get()->Browsers().back(), tools);
  EXPECT_EQ(tools->view()->windowTitle(), QStringLiteral("DevTools"));
  EXPECT_TRUE(tools->view()->isWindow());
  // The engine's own tools page, without a remote debugging port.
  EXPECT_TRUE(WaitFor([&] { return tools->page()->url().scheme() == QStringLiteral("devtools"); }, 10000))
      << tools->page()->url().toString().toStdString();
  // Deleting the view is enough to take the tools browser off the list again.
  delete tools->view();
  EXPECT_EQ(qm::browser::BrowserClient::Get()->Browsers().size(), before);

  // A page opens no window of its own, not even one of the launcher's pages
  // (it would carry the bridge outside every layer): no browser joins.
  RunJs(b->page(), QStringLiteral("window.open('http://quill-marsh/ui/html/lt_frame.html', '_blank'); true"));
  // Expected to time out after 3 s with the list unchanged; the page also stays on its own URL.
  EXPECT_FALSE(WaitFor([&] { return qm::browser::BrowserClient::Get()->Browsers().size() != before; }, 3000));
  EXPECT_EQ(b->page()->url().path(), QStringLiteral("/ui/html/titled.html"));
}

TEST_F(BrowserTest, FileDragSendsOneEventAndRefusesTheDrop) {
  auto b = NewBrowser(QString());
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a dir/one.txt")),
                 QUrl::fromLocalFile(QStringLiteral("/tmp/two \"q\".png"))});
  // A drag carrying file URLs is accepted and produces one event; a text-only drag returns false
  // and produces none, so exactly one event is taken.
  EXPECT_TRUE(b->view()->HandleDragEnter(&files));
  QMimeData text;
  text.setText(QStringLiteral("selected text"));
  EXPECT_FALSE(b->view()->HandleDragEnter(&text));
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  // The event text is what DragEventText builds from both paths, converted by FromSystemPath and
  // kept in the dragged order.
  EXPECT_EQ(events[0], qm::browser::DragEventText({qm::platform::FromSystemPath("/tmp/a dir/one.txt"),
                                                   qm::platform::FromSystemPath("/tmp/two \"q\".png")}));
  // In source form the search text is \\tmp\\two \"q\".png"]}: the converted path's backslash
  // separators and the embedded quote appear escaped, and the list and the object close after the
  // second path.
  EXPECT_NE(events[0].find("\\\\tmp\\\\two \\\"q\\\".png\"]}"), std::string::npos) << events[0];

  // Through the view's own drag handling: the drop is refused.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // Through the view's own event handling the drop is not accepted, yet exactly one event is still
  // produced.
  QCoreApplication::sendEvent(b->view(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_EQ(TakeEvents().size(), 1u);
}

// The frame: hidden at creation, centred, with its browser and tray; the
// drag strip moves it; the grow-in shows it at full size; window events.
TEST_F(BrowserTest, FrameWindowDragStripAndShow) {
  // Drops any frame left by an earlier test, so creation starts from scratch.
  qm::windows::ResetFrameForTesting();
  // Static so that the capture-less callback below can store the browser it creates.
  static std::shared_ptr<PageBrowser> main_browser;
  // The callback receives the new frame widget and creates the first browser inside it, loading
  // the titled page.
  qm::windows::CreateFrameWindow(
      [](QWidget* window) {
        main_browser = qm::browser::BrowserClient::Get()->CreateBrowser(
            window, QStringLiteral("http://quill-marsh/ui/html/titled.html"));
      },
      1024, 620);
  QWidget* frame = qm::windows::MainWindow();
  ASSERT_NE(frame, nullptr);
  // The frame stays hidden until ShowMainWindows; its title is compared literally.
  EXPECT_FALSE(frame->isVisible());
  EXPECT_EQ(frame->windowTitle(), QString::fromUtf8("雾川行（VRB游戏平台）"));
  EXPECT_EQ(frame->size(), QSize(1024, 620));
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Both axes are centred through CentredCoordinate on the primary screen's size.
  EXPECT_EQ(frame->pos(), QPoint(qm::browser::CentredCoordinate(screen.width(), 1024),
                                 qm::browser::CentredCoordinate(screen.height(), 620)));
  EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
  // Creating the frame adds exactly one tray icon.
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_added, 1);
  // The tray shows the launcher's mark (the top bar's picture), not a drawn stand-in.
  {
    std::unique_ptr<QImage> mark = qm::resources::LoadImageFromResource("ui/css/images/img_007.png");
    ASSERT_TRUE(mark);
    QImage tray = qm::windows::TrayIconPicture().pixmap(mark->size()).toImage();
    ASSERT_EQ(tray.size(), mark->size());
    // Two sample pixels, the centre and a quarter of the width, must match the launcher's mark
    // image.
    for (QPoint at : {QPoint(mark->width() / 2, mark->height() / 2), QPoint(mark->width() / 4, mark->height() / 2)})
      EXPECT_EQ(QColor(tray.pixel(at)), QColor(mark->pixel(at)));
  }
  // The browser made inside the frame is the client's first browser.
  ASSERT_EQ(qm::browser::BrowserClient::Get()->FirstBrowser(), main_browser);
  ASSERT_TRUE(WaitFor([&] { return main_browser->view()->windowTitle() == QStringLiteral("Quill title"); }, 30000));

  // The first load of the process hands over (when an earlier test loaded a
  // page, there was no main window yet); the frame shows and grows to full
  // size.
  ASSERT_TRUE(WaitFor([] { return qm::browser::g_first_load_done.load(); }, 10000));
  // The page lays out at the frame's full size from the start and keeps it
  // while the frame grows in (centred in it): no size in between.
  QWidget* view = main_browser->view();
  // The view already has the frame's full size before the frame is shown.
  EXPECT_EQ(view->size(), QSize(1024, 620));
  EXPECT_TRUE(WaitForJs(main_browser->page(), QStringLiteral("innerWidth + 'x' + innerHeight"),
                        QStringLiteral("1024x620"), 10000));
  // From here on every resize the page sees is recorded in sizes.
  RunJs(main_browser->page(), QStringLiteral("window.sizes = []; addEventListener('resize', function () { "
                                             "sizes.push(innerWidth + 'x' + innerHeight); }); 1"));
  // The grow-in starts with the frame narrower than 1024 while the view keeps 1024x620, centred
  // within the frame to within 1 px.
  qm::windows::ShowMainWindows();
  EXPECT_TRUE(frame->isVisible());
  EXPECT_LT(frame->width(), 1024);
  EXPECT_EQ(view->size(), QSize(1024, 620));
  EXPECT_LE(std::abs(view->geometry().center().x() - frame->rect().center().x()), 1);
  EXPECT_LE(std::abs(view->geometry().center().y() - frame->rect().center().y()), 1);
  // Once the grow ends the view fills the frame from its origin, and the page never saw any size
  // other than 1024x620.
  ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(1024, 620); }, 10000));
  EXPECT_EQ(view->geometry(), QRect(0, 0, 1024, 620));
  EXPECT_EQ(
      RunJs(
          main_browser->page(),
          QStringLiteral(
              "innerWidth + 'x' + innerHeight + ' ' + sizes.filter(function (s) { return s !== '1024x620'; }).join()"))
          .toString(),
      QStringLiteral("1024x620 "));
  // The frame is still centred after growing.
  EXPECT_EQ(frame->pos(), QPoint(qm::browser::CentredCoordinate(screen.width(), 1024),
                                 qm::browser::CentredCoordinate(screen.height(), 620)));

  // The drag strip: the engine's rendering window of the first browser.
  QWidget* render = main_browser->view()->focusProxy();
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(render->parentWidget(), main_browser->view());
  // Presses at x = 200 and the given y in the render widget, moves by `by` with the left button
  // held, then releases; each event is delivered synchronously.
  auto press_move_release = [&](int y, QPoint by) {
    QPoint start = render->mapToGlobal(QPoint(200, y));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(200, y), QPointF(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(render, &press);
    QPoint to = start + by;
    QMouseEvent move(QEvent::MouseMove, QPointF(render->mapFromGlobal(to)), QPointF(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(render, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(render->mapFromGlobal(to)), QPointF(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &release);
  };
  struct Case {
    int y;
    bool moves;
  } cases[] = {{10, true}, {0, false}, {49, true}, {50, false}, {200, false}};
  for (const Case& c : cases) {
    QPoint before = frame->pos();
    press_move_release(c.y, QPoint(30, 20));
    EXPECT_EQ(frame->pos(), c.moves ? before + QPoint(30, 20) : before) << c.y;
  }
  // Raising the height to 100 makes row 80 drag as well; it is then put back to 50, the height the
  // earlier cases ran with.
  qm::browser::g_drag_height.store(100);
  QPoint before = frame->pos();
  press_move_release(80, QPoint(-5, 7));
  EXPECT_EQ(frame->pos(), before + QPoint(-5, 7));
  qm::browser::g_drag_height.store(50);

  // Activation of the frame becomes page events.
  TakeEvents();
  // Activation and deactivation sent to the frame become page events in that order; of tray
  // commands 11 and 14, exactly one open-preference event results.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(frame, &activate);
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(frame, &deactivate);
  qm::windows::OnTrayMenuCommand(11);
  qm::windows::OnTrayMenuCommand(14);
  auto events = TakeEvents();
  EXPECT_TRUE(
      InOrder(events, {qm::browser::kActivateEvent, qm::browser::kDeactivateEvent, qm::browser::kOpenPreferenceEvent}));
  EXPECT_EQ(CountEvent(events, qm::browser::kOpenPreferenceEvent), 1);

  // The tray's "switch account" raises the window and sends the launch-again
  // event without a box.
  qm::windows::OnTrayMenuCommand(17);
  // Command 17 produces an activate event followed by exactly one launch-again event.
  events = TakeEvents();
  EXPECT_TRUE(InOrder(events, {qm::browser::kActivateEvent, qm::browser::kLaunchAgainEvent}));
  EXPECT_EQ(CountEvent(events, qm::browser::kLaunchAgainEvent), 1);
  // Releases the static pointer so that the browser is not held past this test.
  main_browser.reset();
}

// A second launch: the box (answering itself offscreen) on a thread of its
// own, then the launch-again event.
TEST_F(BrowserTest, LaunchAgainSendsActivateThenLaunchAgain) {
  // The call returns before the event arrives; the wait counts under the lock without taking
  // anything, so TakeEvents afterwards still sees both events.
  qm::windows::OnLaunchAgain();
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> lock(g_events_lock);
        return CountEvent(g_events, qm::browser::kLaunchAgainEvent) == 1;
      },
      10000));
  EXPECT_TRUE(InOrder(TakeEvents(), {qm::browser::kActivateEvent, qm::browser::kLaunchAgainEvent}));
}

// The hooks of the windows that come later: the shadow at creation, the
// overlays when the frame moves and shows, the taskbar at the quit.
TEST_F(BrowserTest, FrameHooksForTheLaterWindows) {
  qm::windows::ResetFrameForTesting();
  QWidget* shadowed = nullptr;
  std::vector<QPoint> moves;
  int shows = 0, taskbar_hides = 0, overlay_stops = 0;
  qm::windows::FrameHooks hooks;
  hooks.attach_shadow = [&](QWidget* w) { shadowed = w; };
  hooks.move_overlays = [&](int x, int y) { moves.push_back(QPoint(x, y)); };
  hooks.show_overlays = [&] { ++shows; };
  hooks.taskbar_hide = [&] { ++taskbar_hides; };
  hooks.stop_overlays = [&] { ++overlay_stops; };
  // Hooks must be set before CreateFrameWindow so that attach_shadow receives the new window.
  qm::windows::SetFrameHooks(hooks);
  qm::windows::CreateFrameWindow(nullptr, 1024, 620);
  EXPECT_EQ(shadowed, qm::windows::MainWindow());
  // Even a plain show() of the frame runs show_overlays once.
  qm::windows::MainWindow()->show();
  EXPECT_EQ(shows, 1);
  qm::windows::MoveMainWindowBy(7, 9);
  // Moves are reported asynchronously; the last reported position must equal the window's
  // position.
  ASSERT_TRUE(WaitFor([&] { return !moves.empty() && moves.back() == qm::windows::MainWindow()->pos(); }, 5000));
  // A forced quit stops the overlays once but leaves taskbar_hide uncalled.
  qm_quit_application(true);
  EXPECT_EQ(overlay_stops, 1);
  EXPECT_EQ(taskbar_hides, 0);  // a forced quit leaves the taskbar alone
  // Empty hooks are restored and posted work is flushed; the shutdown state is reset so later
  // quits run again.
  qm::windows::SetFrameHooks(qm::windows::FrameHooks{});
  QCoreApplication::sendPostedEvents();
  qm::scripthost::ResetShutdownForTesting();
  qm::windows::ResetFrameForTesting();
}

// The first show grows the window in only where a compositing manager draws
// the desktop: without one each passing size would stay on the screen until
// the windows below repaint, so the window comes at its full size at once.
TEST_F(BrowserTest, FirstShowGrowsInOnlyWithACompositor) {
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  QPoint centred(qm::browser::CentredCoordinate(screen.width(), 1024),
                 qm::browser::CentredCoordinate(screen.height(), 620));
  const char* kLine = "main window shown at its full size: the desktop has no compositing manager";
  for (bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
    // The compositing choice is set before each frame is created, and the frame is reset so the
    // show counts as a first show.
    setenv("QM_SHADOW_COMPOSITION", composited ? "1" : "0", 1);
    qm::windows::ResetFrameForTesting();
    // Only log text written after this point is searched.
    size_t log_before = ReadFile(CacheFolder() / "qm_0.log").size();
    qm::windows::CreateFrameWindow(nullptr, 1024, 620);
    QWidget* frame = qm::windows::MainWindow();
    ASSERT_NE(frame, nullptr);
    qm::windows::ShowMainWindows();
    EXPECT_TRUE(frame->isVisible());
    std::string log = ReadFile(CacheFolder() / "qm_0.log").substr(log_before);
    if (composited) {
      EXPECT_LT(frame->width(), 1024);
      EXPECT_EQ(log.find(kLine), std::string::npos);
      ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(1024, 620); }, 10000));
      EXPECT_FALSE(qm::windows::FrameStateForTesting().grow_ticks.empty());
    } else {
      // Without a compositor the frame appears at full size at once, the log line is written and
      // no grow ticks are recorded; with one it starts narrower, grows, records ticks and logs
      // nothing. Both end centred.
      EXPECT_EQ(frame->size(), QSize(1024, 620));
      EXPECT_NE(log.find(kLine), std::string::npos) << log;
      EXPECT_TRUE(qm::windows::FrameStateForTesting().grow_ticks.empty());
    }
    EXPECT_EQ(frame->pos(), centred);
  }
  unsetenv("QM_SHADOW_COMPOSITION");
  qm::windows::ResetFrameForTesting();
}

// --- The quit -------------------------------------------------------------

std::atomic<int> g_gather_posts{0};
// When set, the fake never reports the gather's end, so the quit's wait has to time out.
std::atomic<bool> g_gather_never_ends{false};
std::mutex g_posted_lock;
// Every script handed to the poster, later searched by Posted.
std::vector<std::string> g_posted;

// True when any posted script contains `part` as a substring.
bool Posted(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_posted_lock);
  for (const auto& p : g_posted)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

// Stands in for the gather worker: a quit-time gather ends 150 ms later
// unless told never to.
bool FakeGatherPoster(const char* script) {
  {
    std::lock_guard<std::mutex> lock(g_posted_lock);
    g_posted.push_back(script);
  }
  // Only the quit-time gather script is counted and can end; other scripts are just recorded.
  if (std::string(script) != qm::runtime::kQuitGatherScript) return true;
  g_gather_posts.fetch_add(1);
  if (!g_gather_never_ends.load()) {
    // Detached so the poster returns at once; after 150 ms qm_gather_sending(false) marks the
    // gather as finished, which the quit's wait observes.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      qm_gather_sending(false);
    }).detach();
  }
  return true;
}

class QuitTest : public BrowserTest {
 protected:
  // Each quit test gets a new frame, default settings, zeroed counters, no recorded posts and the
  // fake gather poster.
  void SetUp() override {
    BrowserTest::SetUp();
    qm::windows::ResetFrameForTesting();
    qm::windows::CreateFrameWindow(nullptr, 1024, 620);
    WriteFile(SettingsIni(), "[Global]\n");
    g_end_loop_calls.store(0);
    g_gather_posts.store(0);
    g_gather_never_ends.store(false);
    {
      std::lock_guard<std::mutex> lock(g_posted_lock);
      g_posted.clear();
    }
    // Clears any sending state left behind, so no gather seems to be in progress at the start.
    qm_gather_sending(false);
    qm::runtime::SetGatherPoster(&FakeGatherPoster);
  }
  void TearDown() override {
    // What the quit posted to the GUI thread runs before the next test.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    qm::runtime::SetGatherPoster(nullptr);
    qm_gather_sending(false);
    qm::scripthost::ResetShutdownForTesting();
    BrowserTest::TearDown();
  }
  // Returns the whole log; tests compare only the part after a size they recorded earlier.
  static std::string Log() { return ReadFile(CacheFolder() / "qm_0.log"); }
  // A quit is considered recorded when the settings file contains "quit" anywhere.
  static bool Quit() { return ReadFile(SettingsIni()).find("quit") != std::string::npos; }
};

TEST_F(QuitTest, ForcedQuitWritesNothingAndKeepsTheTrayUntilTheLoopEnds) {
  // A forced quit returns 0 at once, records nothing in the settings and posts no gather; the
  // shutdown flag is set immediately, while the tray stays until the end-loop call removes it.
  EXPECT_EQ(qm_quit_application(true), 0);
  EXPECT_FALSE(Quit());
  EXPECT_EQ(g_gather_posts.load(), 0);
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_removed, 0);
  EXPECT_TRUE(qm::scripthost::g_shutting_down.load());
  ASSERT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_removed, 1);
  EXPECT_EQ(qm::windows::FrameStateForTesting().kill_7z_calls, 0);
}

TEST_F(QuitTest, NormalQuitMarksSendsGatherRemovesTrayOnce) {
  size_t log_before = Log().size();
  // A normal quit records itself in the settings and posts one gather, and it has already waited
  // for the fake's 150 ms end by the time it returns; the tray is removed before returning, and
  // the 7z kill runs between one and three times.
  EXPECT_EQ(qm_quit_application(false), 0);
  EXPECT_TRUE(Quit());
  EXPECT_EQ(g_gather_posts.load(), 1);
  EXPECT_FALSE(qm_gather_is_sending());
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_removed, 1);
  EXPECT_GE(qm::windows::FrameStateForTesting().kill_7z_calls, 1);
  EXPECT_LE(qm::windows::FrameStateForTesting().kill_7z_calls, 3);
  ASSERT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_removed, 1);  // the loop's end finds it gone
  // No timeout line, because the gather ended well within the wait.
  EXPECT_EQ(Log().substr(log_before).find("timed out in qm_quit_application"), std::string::npos);
}

// From a worker thread, with a final gather that never finishes: the wait
// gives up with its log line, and the GUI thread keeps running meanwhile.
TEST_F(QuitTest, NormalQuitGivesUpOnAGatherThatNeverEnds) {
  g_gather_never_ends.store(true);
  size_t log_before = Log().size();
  std::atomic<bool> done{false};
  // The quit runs on a worker thread while the GUI thread keeps polling in WaitFor for up to 20 s.
  std::thread worker([&] {
    qm_quit_application(false);
    done.store(true);
  });
  bool finished = WaitFor([&] { return done.load(); }, 20000);
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(Quit());
  // The wait ended by timing out, which writes this line to the log.
  EXPECT_NE(Log().substr(log_before).find("timed out in qm_quit_application to send gather"), std::string::npos);
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_removed, 1);
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
}

TEST_F(QuitTest, CloseAsksThePagesUnlessQuitIsAllowed) {
  QWidget* frame = qm::windows::MainWindow();
  // Without permission, closing posts taskbarMenuQuit=1, sends one close event to the pages and
  // keeps the window; nothing is recorded and the loop keeps running.
  frame->close();
  EXPECT_TRUE(Posted("taskbarMenuQuit=1"));
  auto events = TakeEvents();
  EXPECT_EQ(CountEvent(events, qm::browser::kCloseEvent), 1);
  EXPECT_EQ(qm::windows::MainWindow(), frame);
  EXPECT_FALSE(Quit());
  EXPECT_EQ(g_end_loop_calls.load(), 0);

  // With permission, the same close sends no close event, records the quit and ends the loop.
  qm_allow_quit(true);
  frame->close();
  EXPECT_EQ(CountEvent(TakeEvents(), qm::browser::kCloseEvent), 0);
  EXPECT_TRUE(Quit());
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
  EXPECT_EQ(qm::windows::MainWindow(), frame);  // the window is never destroyed by the quit
}

TEST_F(QuitTest, TrayQuitFollowsTheSameRule) {
  // Tray command 10 follows the same rule, posting trayMenuQuit=1 instead.
  qm::windows::OnTrayMenuCommand(10);
  EXPECT_TRUE(Posted("trayMenuQuit=1"));
  EXPECT_EQ(CountEvent(TakeEvents(), qm::browser::kCloseEvent), 1);
  EXPECT_FALSE(Quit());
  qm_allow_quit(true);
  qm::windows::OnTrayMenuCommand(10);
  EXPECT_TRUE(Quit());
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
}

// The session's end quits normally unless the pages forbade the logoff
// upload; then the caller's own ending applies and nothing is recorded.
TEST_F(QuitTest, SessionEndQuitsNormallyOnlyWithTheLogoffUpload) {
  // With the logoff upload forbidden, OnSessionEnd returns false and posts, records and gathers
  // nothing.
  qm_allow_logoff_upload(false);
  EXPECT_FALSE(qm::windows::OnSessionEnd());
  EXPECT_FALSE(Posted("LogoffQuit=1"));
  EXPECT_FALSE(Quit());
  EXPECT_EQ(g_gather_posts.load(), 0);

  // With it allowed, the session end posts LogoffQuit=1, records the quit, posts one gather and
  // ends the loop.
  qm_allow_logoff_upload(true);
  EXPECT_TRUE(qm::windows::OnSessionEnd());
  EXPECT_TRUE(Posted("LogoffQuit=1"));
  EXPECT_TRUE(Quit());
  EXPECT_EQ(g_gather_posts.load(), 1);
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
}

TEST_F(QuitTest, SwitchToInnerWritesSettingsAndForcesTheQuit) {
  qm_SetInInner(true);
  // Command 26504 rewrites the settings to exactly that content and forces the quit: the loop ends
  // without any gather.
  EXPECT_TRUE(qm::browser::BrowserClient::Get()->OnContextMenuCommand(nullptr, 26504));
  EXPECT_EQ(ReadFile(SettingsIni()), "[Global]\nIsInInner = 1\n");
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 1; }, 5000));
  EXPECT_EQ(g_gather_posts.load(), 0);

  // Reset so a second quit can run; the end-loop counter is not reset, so the second quit is
  // expected to bring it to 2.
  qm::scripthost::ResetShutdownForTesting();
  // Command 26506 deletes the settings file altogether and forces another quit.
  EXPECT_TRUE(qm::browser::BrowserClient::Get()->OnContextMenuCommand(nullptr, 26506));
  EXPECT_FALSE(fs::exists(SettingsIni()));
  EXPECT_TRUE(WaitFor([] { return g_end_loop_calls.load() == 2; }, 5000));
  qm_SetInInner(false);
}

}  // namespace
