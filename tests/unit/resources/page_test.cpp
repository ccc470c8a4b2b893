// A real page in the engine, offscreen: the start page, its script and its
// picture come from the resource endpoint, and a compiled-in Ogg file plays
// and seeks (byte ranges). Also the picture loader of the window code.
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <functional>

#include "engine/engine.h"
#include "resources/resource_endpoint.h"
#include "resources/resource_image.h"
#include "resources/resource_store.h"
#include "test_support.h"
#include "unit/common/temp_folder.h"
#include "unit/resources/idle_crowd.h"

namespace qm::test {

namespace {

// Stands in for the engine layer's interceptor: the secret goes to the two
// resource hosts only.
class SecretInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    QString host = info.requestUrl().host();
    if (host == QLatin1String("quill-marsh") || host == QLatin1String("quill-marsh-cache"))
      info.setHttpHeader(resources::ResourceSecretHeaderName(),
                         QByteArray::fromStdString(resources::ResourceEndpointSecret()));
  }
};

bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QVariant RunJs(QWebEnginePage& page, const QString& script) {
  QVariant result;
  bool got = false;
  page.runJavaScript(script, [&](const QVariant& v) {
    result = v;
    got = true;
  });
  WaitFor([&] { return got; }, 10000);
  return result;
}

class PageTest : public ResourceFolders {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(resources::StartResourceEndpoint());
    engine::EngineAddStartupSwitch("host-resolver-rules=" + resources::ResourceHostResolverRules());
    engine::EngineAddStartupSwitch("no-proxy-server");
    engine::EngineAddStartupSwitch("autoplay-policy=no-user-gesture-required");
    static int argc = 1;
    static char arg0[] = "qm_resources_page_tests";
    static char* argv[] = {arg0, nullptr};
    std::string tmpl = qm::test::TempPath("qm_page_XXXXXX");
    profile_root_ = mkdtemp(tmpl.data());
    engine::EngineSettings settings;
    settings.cache_path = (profile_root_ / "cef").string();
    ASSERT_TRUE(engine::EngineInitialize(argc, argv, settings, nullptr));
    interceptor_ = new SecretInterceptor();
    engine::EngineProfile()->setUrlRequestInterceptor(interceptor_);
  }
  // The engine goes before the process does: left running, its browser
  // threads keep using Qt's shared data while exit() destroys it (the heap
  // broke after the last test now and then). Then the endpoint, once no
  // engine connection is left, so no server thread runs into the store's
  // state as it is destroyed.
  static void TearDownTestSuite() {
    engine::EngineShutdown();
    delete interceptor_;
    interceptor_ = nullptr;
    resources::StopResourceEndpoint();
    std::error_code ec;
    fs::remove_all(profile_root_, ec);
  }

  static inline fs::path profile_root_;
  static inline SecretInterceptor* interceptor_ = nullptr;
};

TEST_F(PageTest, StartPageLoadsWithItsScriptPictureAndSeekableAudio) {
  QWebEnginePage page(engine::EngineProfile());
  bool finished = false, ok = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool success) {
    finished = true;
    ok = success;
  });
  page.load(QUrl(QStringLiteral("http://quill-marsh/ui/html/main.html")));
  ASSERT_TRUE(WaitFor([&] { return finished; }, 60000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(page.url().toString(), QStringLiteral("http://quill-marsh/ui/html/main.html"));
  EXPECT_EQ(RunJs(page, QStringLiteral("document.title")).toString(), QStringLiteral("VRB游戏平台 - 首页"));

  // The picture decoded; the script and the style sheet were fetched.
  ASSERT_TRUE(WaitFor(
      [&] { return RunJs(page, QStringLiteral("document.querySelector('.brand-logo').naturalWidth")).toInt() == 72; },
      10000));
  QString fetched =
      RunJs(
          page,
          QStringLiteral(
              "performance.getEntriesByType('resource').map(e => e.name + ' ' + (e.responseStatus || '')).join('\\n')"))
          .toString();
  EXPECT_TRUE(fetched.contains(QStringLiteral("http://quill-marsh/ui/js/main.js"))) << fetched.toStdString();
  EXPECT_TRUE(fetched.contains(QStringLiteral("http://quill-marsh/ui/css/main.css"))) << fetched.toStdString();

  // An audio element reads an Ogg file of the store, plays muted and seeks into it.
  RunJs(page, QStringLiteral(R"(
    window.__audio = 'waiting';
    var a = document.createElement('audio');
    a.id = 'placeholder-audio';
    a.preload = 'auto';
    a.src = '../audio/bgm-ku.ogg';
    document.body.appendChild(a);
    a.muted = true;
    a.addEventListener('error', () => { window.__audio = 'error ' + (a.error && a.error.code); });
    a.addEventListener('seeked', () => { window.__audio = 'seeked ' + a.currentTime; });
    var seek = () => { a.play().catch(() => {}); a.currentTime = 1.5; };
    if (a.readyState >= 1) seek(); else a.addEventListener('loadedmetadata', seek);
    true;)"));
  QString state;
  ASSERT_TRUE(WaitFor(
      [&] {
        state = RunJs(page, QStringLiteral("window.__audio")).toString();
        return state != QStringLiteral("waiting");
      },
      30000));
  // Playback runs on from the new place, so the position read at "seeked"
  // may already be a little past it.
  ASSERT_TRUE(state.startsWith(QStringLiteral("seeked "))) << state.toStdString();
  EXPECT_NEAR(state.mid(7).toDouble(), 1.5, 0.25) << state.toStdString();
  EXPECT_NEAR(RunJs(page, QStringLiteral("document.getElementById('placeholder-audio').duration")).toDouble(), 3.0,
              0.2);
}

// A local stranger keeps a thousand trickling connections open to the
// endpoint, opening a new one for each that the endpoint ends: the start
// page still loads, with its picture.
TEST_F(PageTest, StartPageLoadsWhileAStrangerCrowdsTheEndpoint) {
  IdleCrowd crowd(resources::ResourceEndpointPort(), 1000);
  ASSERT_EQ(crowd.connected(), 1000u);
  crowd.StartDripping(std::chrono::milliseconds(500), /*reconnect=*/true, std::chrono::seconds(90));

  QWebEnginePage page(engine::EngineProfile());
  bool finished = false, ok = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool success) {
    finished = true;
    ok = success;
  });
  page.load(QUrl(QStringLiteral("http://quill-marsh/ui/html/main.html?crowded")));
  ASSERT_TRUE(WaitFor([&] { return finished; }, 60000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(RunJs(page, QStringLiteral("document.title")).toString(), QStringLiteral("VRB游戏平台 - 首页"));
  EXPECT_TRUE(WaitFor(
      [&] { return RunJs(page, QStringLiteral("document.querySelector('.brand-logo').naturalWidth")).toInt() == 72; },
      10000));
}

TEST_F(PageTest, PicturesFromTheStore) {
  // A splash frame, drawn by the build from the splash picture.
  auto image = resources::LoadImageFromResource("ui/animation/logo_new_chuxian/chuxian_001.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 360);
  EXPECT_NE(resources::LoadImageFromResource("ui/css/images/bg_001.jpg"), nullptr);
  EXPECT_NE(resources::LoadImageFromResource("ui/css/images/loading.gif"), nullptr);
  EXPECT_EQ(resources::LoadImageFromResource("ui/css/main.css"), nullptr);  // not a picture
  EXPECT_EQ(resources::LoadImageFromResource("ui/css/images/none.png"), nullptr);
  WriteFile(resources_ / "ui/css/images/img_002.png", "");  // empty loose file hides it
  EXPECT_EQ(resources::LoadImageFromResource("ui/css/images/img_002.png"), nullptr);
  // The suffix picks the decoder first; bytes that do not match it, or a
  // name without one, are still read by their content.
  QByteArray png;
  {
    QImage made(7, 5, QImage::Format_ARGB32);
    made.fill(Qt::red);
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(made.save(&out, "PNG"));
  }
  for (const char* name : {"ui/css/images/img_003.jpg", "ui/css/images/picture", "ui/css/images/IMG_X.PNG"}) {
    WriteFile(resources_ / name, std::string_view(png.constData(), static_cast<size_t>(png.size())));
    auto read = resources::LoadImageFromResource(name);
    ASSERT_NE(read, nullptr) << name;
    EXPECT_EQ(read->size(), QSize(7, 5)) << name;
  }
}

}  // namespace
}  // namespace qm::test
