// The reference of the start-up bench: a bare Qt WebEngine view that loads
// the launcher's start page over HTTP from the same kind of server (the
// in-process endpoint on 127.0.0.1 serving the compiled-in resource tree,
// with the same host names), and nothing else: no channel, no log, no
// settings, no script workers, no hardware inventory, the engine's default
// profile. The engine gets the switches the launcher's engine runs with by
// default ("disable-gpu", "no-proxy-server"); the service host names go to a
// closed loopback port as the launcher sends them without a ServiceHosts
// setting. The view stays hidden, as the launcher's main window does until
// the first-load hand-over. Remote debugging comes from
// QTWEBENGINE_REMOTE_DEBUGGING, which the bench sets.
// With "--video=<address>" it shows instead a page of one muted, looping
// video of that address (as the main screen's background video plays), for
// the idle bench's reference.
//   qm_startup_bare_view [--show] [--url=<address>] [--video=<address>]
#include <QApplication>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <cstdlib>
#include <cstring>
#include <string>

#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"

namespace {

class SecretHeader : public QWebEngineUrlRequestInterceptor {
 public:
  SecretHeader(QByteArray name, QByteArray value, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), name_(std::move(name)), value_(std::move(value)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    QString host = info.requestUrl().host();
    if (host == QLatin1String("quill-marsh") || host == QLatin1String("quill-marsh-cache")) {
      info.setHttpHeader(name_, value_);
    }
  }

 private:
  QByteArray name_, value_;
};

}  // namespace

int main(int argc, char** argv) {
  bool show = false;
  std::string url = "http://quill-marsh/ui/html/main.html", video;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show") == 0) show = true;
    if (std::strncmp(argv[i], "--url=", 6) == 0) url = argv[i] + 6;
    if (std::strncmp(argv[i], "--video=", 8) == 0) video = argv[i] + 8;
  }
  qm::runtime::GetAppFolders().Init();
  qm::resources::ResourceTable::Construct();
  if (!qm::resources::StartResourceEndpoint()) return 2;
  std::string port = std::to_string(qm::resources::ResourceEndpointPort());
  std::string flags;
  if (const char* cur = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = std::string(cur) + " ";
  flags += "--disable-gpu --no-proxy-server --host-resolver-rules=\"MAP quill-marsh 127.0.0.1:" + port +
           ", MAP quill-marsh-cache 127.0.0.1:" + port + ", MAP *.quill-marsh.example 127.0.0.1:1\"";
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);

  QApplication app(argc, argv);
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->setUrlRequestInterceptor(new SecretHeader(QByteArray(qm::resources::ResourceSecretHeaderName()),
                                                     QByteArray::fromStdString(qm::resources::ResourceEndpointSecret()),
                                                     profile));
  QWebEngineView view;
  view.resize(1024, 620);
  if (video.empty()) {
    view.load(QUrl(QString::fromStdString(url)));
  } else {
    QString src = QUrl(QString::fromStdString(video)).toString(QUrl::FullyEncoded).toHtmlEscaped();
    view.setHtml(QStringLiteral("<!DOCTYPE html><html><body style=\"margin:0;background:#000\"><video src=\"") + src +
                     QStringLiteral("\" autoplay muted loop playsinline style=\"width:100%;height:100%\"></video>"
                                    "</body></html>"),
                 QUrl(QStringLiteral("http://quill-marsh/ui/html/")));
  }
  if (show) view.show();
  int rc = app.exec();
  qm::resources::StopResourceEndpoint();
  return rc;
}
