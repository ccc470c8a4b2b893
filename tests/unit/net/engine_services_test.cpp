// The engine reaches the services double the way the launcher sets it up:
// the service hosts mapped to the double's address, and a refused
// certificate accepted only from the service authority. Pages of the
// launcher's origin call the services across origins (CORS).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <functional>

#include "engine/engine.h"
#include "net/authority.h"
#include "net/routing.h"
#include "services/services_double.h"

namespace {

qm::test::ServicesDouble* g_double = nullptr;

bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QVariant RunJs(QWebEnginePage* page, const QString& script) {
  QVariant result;
  bool got = false;
  page->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    got = true;
  });
  WaitFor([&] { return got; }, 10000);
  return result;
}

// Loads `url` as the page's main document; whether it loaded.
bool Load(QWebEnginePage* page, const QString& url) {
  bool finished = false, ok = false;
  QObject::connect(
      page, &QWebEnginePage::loadFinished, page,
      [&](bool success) {
        finished = true;
        ok = success;
      },
      Qt::SingleShotConnection);
  page->load(QUrl(url));
  WaitFor([&] { return finished; }, 30000);
  return ok;
}

class EngineServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_double = new qm::test::ServicesDouble();
    ASSERT_TRUE(g_double->ok());
    qm::net::SetServiceRouting(g_double->address(), g_double->ca_file());
    std::vector<std::string> hosts;
    for (const auto& [kind, host] : qm::net::ServiceHostTable()) hosts.push_back(host);
    qm::engine::EngineMapHosts(hosts, g_double->address());
    qm::engine::EngineSetCertificateCheck(&qm::net::ChainEndsAtServiceAuthority);
    static int argc = 1;
    static char arg0[] = "qm_net_engine_tests";
    static char* argv[] = {arg0, nullptr};
    qm::engine::EngineSettings settings;
    ASSERT_TRUE(qm::engine::EngineInitialize(argc, argv, settings, nullptr));
  }
  static void TearDownTestSuite() {
    qm::engine::EngineShutdown();
    delete g_double;
  }
};

TEST_F(EngineServicesTest, PagesReachTheServicesOnlyThroughTheirAuthority) {
  auto* page = new QWebEnginePage(qm::engine::EngineProfile());
  qm::engine::EngineWatchCertificateErrors(page);
  // A service address as the main document.
  ASSERT_TRUE(Load(page, QStringLiteral("https://api.quill-marsh.example/tool/timestamp?callback=stamp")));
  EXPECT_TRUE(RunJs(page, QStringLiteral("document.body.innerText")).toString().startsWith("stamp({\"code\":0"));
  auto reqs = g_double->Requests("/tool/timestamp");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("Host", ""), "api.quill-marsh.example");

  // A call of the launcher's origin to another service host, across origins.
  page->setHtml(QStringLiteral("<html><body>launcher</body></html>"),
                QUrl(QStringLiteral("http://quill-marsh/ui/html/x.html")));
  WaitFor(
      [&] { return RunJs(page, QStringLiteral("document.body && document.body.innerText")).toString() == "launcher"; },
      10000);
  RunJs(page, QStringLiteral("window.got = ''; fetch('https://cdn.quill-marsh.example/demo/hello.txt')"
                             ".then(r => r.text()).then(t => window.got = t, e => window.got = 'failed: ' + e);"));
  EXPECT_TRUE(WaitFor([&] { return !RunJs(page, QStringLiteral("window.got")).toString().isEmpty(); }, 15000));
  EXPECT_EQ(RunJs(page, QStringLiteral("window.got")).toString(), QStringLiteral("hello from the services double\n"));
  auto cdn = g_double->Requests("/demo/hello.txt");
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_EQ(cdn[0]["headers"].value("Origin", ""), "http://quill-marsh");

  // The same server by its address, as the page or an iframe in it would
  // name it: the service authority does not vouch for an address, so the
  // certificate error stands.
  const size_t before = g_double->Requests("/wcx-client.torrent").size();
  EXPECT_FALSE(Load(page, QStringLiteral("https://") + QString::fromStdString(g_double->address()) +
                              QStringLiteral("/wcx-client.torrent")));
  page->setHtml(QStringLiteral("<html><body><iframe src='https://") + QString::fromStdString(g_double->address()) +
                    QStringLiteral("/wcx-client.torrent'></iframe>framed</body></html>"),
                QUrl(QStringLiteral("http://quill-marsh/ui/html/x.html")));
  WaitFor(
      [&] { return RunJs(page, QStringLiteral("document.body && document.body.innerText")).toString() == "framed"; },
      10000);
  QElapsedTimer settle;
  settle.start();
  WaitFor([&] { return settle.elapsed() > 2000; }, 3000);  // the frame's load, had it been let through
  EXPECT_EQ(g_double->Requests("/wcx-client.torrent").size(), before);

  // Another authority named: a host not yet seen is refused.
  qm::net::SetServiceRouting(g_double->address(), g_double->wrong_ca_file());
  EXPECT_FALSE(Load(page, QStringLiteral("https://oss2.quill-marsh.example/demo/hello.txt")));
  qm::net::SetServiceRouting(g_double->address(), g_double->ca_file());
  delete page;
}

}  // namespace
