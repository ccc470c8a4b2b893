// Helpers of the tests that run the real engine offscreen: bounded waits,
// scripts in a page, loads, and the resource endpoint's secret header.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "browser/browser_client.h"
#include "resources/resource_endpoint.h"
#include "unit/common/test_files.h"

namespace qm::test {

// Serves events while waiting for `done`, at most `ms`.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline QVariant RunJs(QWebEnginePage* page, const QString& script) {
  QVariant result;
  bool got = false;
  page->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    got = true;
  });
  WaitFor([&] { return got; }, 10000);
  return result;
}

// Polls a script until it gives `want` (bounded).
inline bool WaitForJs(QWebEnginePage* page, const QString& script, const QString& want, int ms = 10000) {
  return WaitFor([&] { return RunJs(page, script).toString() == want; }, ms);
}

inline bool LoadAndWait(qm::browser::PageBrowser* b, const QString& url) {
  bool finished = false;
  QObject::connect(
      b->page(), &QWebEnginePage::loadFinished, b->view(), [&](bool) { finished = true; }, Qt::SingleShotConnection);
  b->view()->load(QUrl(url));
  return WaitFor([&] { return finished; }, 30000);
}

// The engine layer's header for the resource endpoint, for the two hosts.
class SecretInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    QString host = info.requestUrl().host();
    if (host == QLatin1String("quill-marsh") || host == QLatin1String("quill-marsh-cache"))
      info.setHttpHeader(resources::ResourceSecretHeaderName(),
                         QByteArray::fromStdString(resources::ResourceEndpointSecret()));
  }
};

}  // namespace qm::test
