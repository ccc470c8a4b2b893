// The page side of the bridge over Qt's web channel. A script that runs at
// document creation in every frame gives frames of the launcher's own origin
// the worker-index object "lt" and the functions "cefQuery" and
// "cefQueryCancel"; the web channel serves the top frame only, so a subframe's
// functions forward to the top frame's. On the native side one PageBridge per
// page takes the queries, checks the page's origin and hands them to the page
// query handler with an answer channel. A large answer does not travel over
// the web channel: the launcher keeps it for the page (answer_store.h) and
// sends its one-time address instead, which the page's script fetches before
// it hands the text on, in the query's order.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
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

// Answers of this many bytes (as the workers write them) and more are kept
// for the page to fetch rather than sent over the web channel.
inline constexpr size_t kKeptAnswerBytes = 64 * 1024;

// Shared between a bridge and the answer channels it handed out, so that a
// channel outliving its bridge drops its answers.
struct BridgeLink {
  std::mutex mutex;
  class PageBridge* bridge = nullptr;
  std::string page;  // the page's token for its kept answers (set once)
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
  // The token the page's requests for its kept answers carry.
  const std::string& page_token() const { return link_->page; }

 public slots:
  // From the page (web channel).
  void query(int id, const QString& request, bool persistent);
  void cancel(int id);
  // A new document took the channel.
  void reset();

 signals:
  // To the page: ok with text, or the end with code and text.
  void answer(int id, bool ok, int code, const QString& text);
  // To the page: an answer (ok) waits at address, once.
  void answerKept(int id, const QString& address);

 private:
  friend class QueryAnswer;
  // kept: the name of a kept answer (text is then empty).
  void Deliver(uint64_t generation, int id, bool ok, int code, const QString& text, bool ends, const std::string& kept);
  void SweepKept();

  QWebEnginePage* page_;
  PageBrowser* browser_;
  PageQueryHandler* handler_;
  std::shared_ptr<BridgeLink> link_;
  std::map<int, QueryAnswer*> open_;  // GUI thread; each holds a reference
  uint64_t generation_ = 0;           // counts CancelAll
  QTimer sweep_;                      // drops kept answers the page never fetched
};

}  // namespace qm::browser
