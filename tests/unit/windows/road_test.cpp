// The road of a page request through the real parts: a page of the
// launcher's origin calls "cefQuery", the page bridge hands the text to the
// Lua query handler, a script worker runs it and answers; window events
// reach the page's listening query through ThreadSet::Broadcast.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QWebEngineProfile>
#include <filesystem>
#include <string>

#include "browser/browser_client.h"
#include "browser/launcher_app.h"
#include "browser/lua_query_handler.h"
#include "browser/page_query.h"
#include "engine/engine.h"
#include "platform/path.h"
#include "resources/resource_endpoint.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"
#include "unit/common/engine_env.h"
#include "unit/common/temp_folder.h"
#include "windows/frame.h"

namespace fs = std::filesystem;
using namespace qm::test;
using qm::browser::PageBrowser;

namespace {

// Root of the temporary install tree, shared by SetUpTestSuite and TearDownTestSuite. It holds the
// fake executable, the settings file, the cache and the page the test loads.
fs::path g_root;

// The engine, resource endpoint, script loader and script host are built once per suite in
// SetUpTestSuite, and the test only creates a browser on top of them.
class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = qm::test::TempPath("qm_road_XXXXXX");
    // mkdtemp fills in the XXXXXX of tmpl's buffer in place, so every run gets a fresh directory.
    g_root = mkdtemp(tmpl.data());
    fs::path exe = g_root / "out/Release/Quillmarsh.exe";
    fs::create_directories(g_root / "out/Release/cache");
    // Exported before InitFromExecutablePath, so anything reading QM_SETTINGS_EXE_PATH sees the
    // same fake executable under g_root.
    setenv("QM_SETTINGS_EXE_PATH", exe.c_str(), 1);
    qm::runtime::GetAppFolders().InitFromExecutablePath(qm::platform::FromSystemPath(exe.string()));
    WriteFile(g_root / "setting.ini", "[Global]\n");
    qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder());
    WriteFile(g_root / "ui/html/road.html", "<html><head><title>road</title></head><body></body></html>");

    ASSERT_TRUE(qm::resources::StartResourceEndpoint());
    // The endpoint's host-resolver rules must be added as a startup switch before EngineInitialize
    // runs.
    qm::engine::EngineAddStartupSwitch("host-resolver-rules=" + qm::resources::ResourceHostResolverRules());
    // These are static so they outlive this function and last for the whole suite.
    static int argc = 1;
    static char arg0[] = "qm_browser_road_tests";
    static char* argv[] = {arg0, nullptr};
    qm::engine::EngineSettings settings;
    settings.cache_path = (g_root / "out/Release/cache/cef").string();
    static qm::browser::LauncherApp app;
    ASSERT_TRUE(qm::engine::EngineInitialize(argc, argv, settings, &app));
    qm::engine::EngineProfile()->setUrlRequestInterceptor(new SecretInterceptor());

    // Each worker's start-up script: the listening entry the pages call.
    qm::scripthost::SetScriptLoader([](const std::string& path, std::string* bytes) {
      // Only the worker start-up script is served; returning false for any other path reports it
      // as absent.
      if (path != "ui/lua/init.lua") return false;
      *bytes = "function StartListening() end\n";
      return true;
    });
    qm::browser::SetPageQueryHandlerFactory(&qm::browser::MakeLuaQueryHandler);
    new qm::browser::BrowserClient(true);  // the script host with its six workers
  }

  static void TearDownTestSuite() {
    // Teardown goes from users to providers: the script workers stop first, then the browser views
    // are deleted, then the engine shuts down last.
    qm::scripthost::StopThreadSet();
    for (auto& b : qm::browser::BrowserClient::Get()->Browsers()) delete b->view();
    qm::engine::EngineShutdown();
    std::error_code ec;
    // Setting QM_KEEP_TEST_ROOT keeps the tree for inspection. The error_code overload keeps a
    // failed removal from throwing.
    if (!std::getenv("QM_KEEP_TEST_ROOT")) fs::remove_all(g_root, ec);
  }
};

TEST_F(RoadTest, PageRunsLuaOnAWorkerAndHearsWindowEvents) {
  // The BrowserClient built in the fixture must already have published the thread set.
  ASSERT_NE(qm::scripthost::g_thread_set.load(), nullptr);
  auto b = qm::browser::BrowserClient::Get()->CreateBrowser(nullptr, QString());
  ASSERT_TRUE(LoadAndWait(b.get(), QStringLiteral("http://quill-marsh/ui/html/road.html")));
  QWebEnginePage* page = b->page();

  // A task on the exec worker: the run reply, then the end of the query.
  RunJs(page, QStringLiteral(R"(
    window.__run = [];
    cefQuery({request: '--lua thread index:' + lt.EXEC_THREAD + '\nlocal a = 1 + 1', persistent: true,
              onSuccess: r => __run.push(r), onFailure: (c, m) => __run.push('end ' + c)});
    window.__bad = [];
    cefQuery({request: '--lua thread index:2\nerror("boom")', persistent: true,
              onSuccess: r => __bad.push(JSON.parse(r).error), onFailure: (c, m) => __bad.push('end ' + c)});
    window.__past = '';
    cefQuery({request: '--lua thread index:6\nlocal a = 1', onFailure: (c, m) => __past = c + ' ' + m});
    true;)"));
  // A persistent query yields two entries: the success reply, then onFailure with code 0, which
  // marks its end.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__run.length"), QStringLiteral("2"), 20000));
  EXPECT_EQ(RunJs(page, QStringLiteral("__run.join('|')")).toString(),
            QStringLiteral("{\"error\":0,\"msg\":\"run lua code successfully\"}|end 0"));
  // The failing script still answers through onSuccess, with error field 1, and then ends with
  // code 0.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__bad.join('|')"), QStringLiteral("1|end 0"), 20000));
  // The non-persistent query on thread index 6 must fail with code 1 and this message.
  EXPECT_TRUE(WaitForJs(page, QStringLiteral("__past"), QStringLiteral("1 Execute lua code error")));

  // The listening query of the callback worker carries the window events.
  RunJs(page, QStringLiteral(R"(
    window.__events = [];
    cefQuery({request: '--lua thread index:4\n StartListening ()', persistent: true,
              onSuccess: r => __events.push(r), onFailure: (c, m) => __events.push('end ' + c)});
    true;)"));
  // The first reply only confirms that StartListening ran; the query stays open for events.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__events.length"), QStringLiteral("1"), 20000));
  EXPECT_EQ(RunJs(page, QStringLiteral("__events[0]")).toString(),
            QStringLiteral("{\"error\":0,\"msg\":\"run lua code successfully\"}"));
  qm::windows::SendActivateEvent();
  qm::windows::SendCloseEvent();
  // Each event adds one reply to the open query, so two events bring the count to three, in the
  // order they were sent.
  ASSERT_TRUE(WaitForJs(page, QStringLiteral("__events.length"), QStringLiteral("3"), 20000));
  EXPECT_EQ(RunJs(page, QStringLiteral("__events.slice(1).join('|')")).toString(),
            QStringLiteral("{\"msg\" : \"MSG_CB_ACTIVATE_WIN\"}|{\"msg\" : \"MSG_CB_CLOSE_WIN\"}"));
  // Only this test's view is deleted here; teardown deletes any views still listed.
  delete b->view();
}

}  // namespace
