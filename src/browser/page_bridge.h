// The page side of the bridge over Qt's web channel. A script that runs at
// document creation in every frame gives frames of the launcher's own origin
// the worker-index object "lt" and the functions "cefQuery" and
// "cefQueryCancel"; the web channel serves the top frame only, so a subframe's
// functions forward to the top frame's. On the native side one PageBridge per
// page takes the queries, checks the page's origin and hands them to the page
// query handler with an answer channel.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "browser/page_query.h"

class QWebEnginePage;
class QWebEngineProfile;

namespace qm::browser {

// The script put into every frame (the web channel's own script first).
QString PageScriptSource();
// Installs that script on the profile: all frames, at document creation, in
// the pages' own world.
void InstallPageScripts(QWebEngineProfile* profile);

class QueryAnswer;

// Shared between a bridge and the answer channels it handed out, so that a
// channel outliving its bridge drops its answers.
struct BridgeLink {
  std::mutex mutex;
  class PageBridge* bridge = nullptr;
};

class PageBridge : public QObject {
  Q_OBJECT
 public:
  // handler may be null (every query unhandled). browser is handed to the
  // handler as is.
  PageBridge(QWebEnginePage* page, PageBrowser* browser, PageQueryHandler* handler);
  ~PageBridge() override;

  // Ends every open query (the page navigates or its browser closes): the
  // handler hears of each, later answers are dropped.
  void CancelAll();
  size_t open_queries() const { return open_.size(); }

 public slots:
  // From the page (web channel).
  void query(int id, const QString& request, bool persistent);
  void cancel(int id);
  // A new document took the channel.
  void reset();

 signals:
  // To the page: ok with text, or the end with code and text.
  void answer(int id, bool ok, int code, const QString& text);

 private:
  friend class QueryAnswer;
  void Deliver(uint64_t generation, int id, bool ok, int code, const QString& text, bool ends);

  QWebEnginePage* page_;
  PageBrowser* browser_;
  PageQueryHandler* handler_;
  std::shared_ptr<BridgeLink> link_;
  std::map<int, QueryAnswer*> open_;  // GUI thread; each holds a reference
  uint64_t generation_ = 0;           // counts CancelAll
};

}  // namespace qm::browser
