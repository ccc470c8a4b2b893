#include "browser/page_bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <atomic>
#include <string_view>
#include <utility>

#include "platform/codepage.h"

namespace qm::browser {

namespace {

// Runs in every frame. Only the launcher's own origin gets anything. "lt" is
// an ordinary property of the window holding six read-only indexes.
const char kPageScriptHead[] = R"JS(
(function () {
  if (window.origin !== 'http://quill-marsh') return;
)JS";

const char kPageScript[] = R"JS(
  var lt = {};
  window.lt = lt;
  ['MAIN_THREAD', 'PATCH_THREAD', 'EXEC_THREAD', 'P2P_THREAD', 'CALLBACK_THREAD', 'GATHER_THREAD']
      .forEach(function (name, index) {
        Object.defineProperty(window.lt, name, {value: index, writable: false, enumerable: true, configurable: true});
      });

  if (window !== window.top) {
    // Subframes reach the web channel through the top frame (same origin).
    window.cefQuery = function (query) { return window.top.cefQuery(query); };
    window.cefQueryCancel = function (id) { return window.top.cefQueryCancel(id); };
    return;
  }

  var pending = new Map();
  var waiting = [];
  var bridge = null;
  var nextId = 0;
  var call = function (fn) { try { if (typeof fn === 'function') fn.apply(null, Array.prototype.slice.call(arguments, 1)); } catch (e) { console.error(e); } };
  var send = function (op) { if (bridge) op(bridge); else waiting.push(op); };

  window.cefQuery = function (query) {
    if (typeof query !== 'object' || query === null || typeof query.request !== 'string')
      throw new Error('Invalid query');
    var id = ++nextId;
    var persistent = !!query.persistent;
    pending.set(id, {persistent: persistent, onSuccess: query.onSuccess, onFailure: query.onFailure});
    send(function (b) { b.query(id, query.request, persistent); });
    return id;
  };
  window.cefQueryCancel = function (id) {
    if (!pending.delete(id)) return;
    send(function (b) { b.cancel(id); });
  };

  var connect = function (attempt) {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (attempt < 100) setTimeout(function () { connect(attempt + 1); }, 10);
      return;
    }
    var webChannel = new QWebChannel(qt.webChannelTransport, function (channel) {
      var b = channel.objects.qm_bridge;
      if (!b) return;
      b.answer.connect(function (id, ok, code, text) {
        var q = pending.get(id);
        if (!q) return;
        if (ok) {
          if (!q.persistent) pending.delete(id);
          call(q.onSuccess, text);
        } else {
          pending.delete(id);
          call(q.onFailure, code, text);
        }
      });
      // A new document: whatever the previous one left open is over.
      b.reset();
      bridge = b;
      var ops = waiting;
      waiting = [];
      ops.forEach(function (op) { op(b); });
    });
    // The transport outlives a navigation: an answer to a call the previous
    // document made can arrive here, under an id this channel never gave out.
    var handleResponse = webChannel.handleResponse;
    webChannel.handleResponse = function (message) {
      if (message && typeof webChannel.execCallbacks[message.id] === 'function') handleResponse.call(webChannel, message);
    };
  };
  connect(0);
})();
)JS";

QString WebChannelScript() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// One query's answer channel. Thread-safe; answers go to the page through
// the GUI thread and never wait for it. The answer's text is made on the
// answering thread, outside the link's lock, which every query of the page
// shares: workers answering at once convert their texts side by side.
class QueryAnswer : public PageQueryCallback {
 public:
  QueryAnswer(std::shared_ptr<BridgeLink> link, uint64_t generation, int id, bool persistent)
      : link_(std::move(link)), generation_(generation), id_(id), persistent_(persistent) {}

  void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void Success(const std::u16string& response) override {
    Answer(true, QString::fromUtf16(response.data(), static_cast<qsizetype>(response.size())), 0, !persistent_);
  }
  // Straight into the text the page gets: no UTF-16 copy in between.
  void SuccessGbk(std::string_view response) override {
    if (ended_.load()) return;  // dropped anyway: spare the conversion
    QString text;
    if (platform::cp::IsAscii(response)) {
      text = QString::fromLatin1(response.data(), static_cast<qsizetype>(response.size()));
    } else {
      text.resize(static_cast<qsizetype>(response.size()));
      text.truncate(
          static_cast<qsizetype>(platform::cp::GbkToUtf16(response, reinterpret_cast<char16_t*>(text.data()))));
    }
    Answer(true, std::move(text), 0, !persistent_);
  }
  void Failure(int32_t error_code, const std::u16string& message) override {
    Answer(false, QString::fromUtf16(message.data(), static_cast<qsizetype>(message.size())), error_code, true);
  }

  bool answered() const { return answered_.load(); }
  bool ended() const { return ended_.load(); }
  // The query was cancelled: nothing more reaches the page.
  void End() { ended_.store(true); }

 private:
  ~QueryAnswer() = default;

  void Answer(bool ok, QString qtext, int code, bool ends) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (ended_.load()) return;
    answered_.store(true);
    if (ends) ended_.store(true);
    PageBridge* bridge = link_->bridge;
    if (!bridge) return;
    int id = id_;
    uint64_t generation = generation_;
    // Posted under the link's lock: the bridge cannot go away meanwhile, and
    // Qt drops events posted to an object deleted later.
    QMetaObject::invokeMethod(
        bridge,
        [bridge, generation, id, ok, code, qtext = std::move(qtext), ends] {
          bridge->Deliver(generation, id, ok, code, qtext, ends);
        },
        Qt::QueuedConnection);
  }

  std::shared_ptr<BridgeLink> link_;
  uint64_t generation_;
  int id_;
  bool persistent_;
  std::atomic<int> refs_{1};
  std::atomic<bool> answered_{false};
  std::atomic<bool> ended_{false};
};

// The web channel's script goes inside the origin check, so its client
// stays out of the reach of every page, the launcher's own included.
QString PageScriptSource() {
  return QString::fromUtf8(kPageScriptHead) + WebChannelScript() + QStringLiteral("\n") +
         QString::fromUtf8(kPageScript);
}

void InstallPageScripts(QWebEngineProfile* profile) {
  if (!profile) return;
  QWebEngineScript script;
  script.setName(QStringLiteral("quill-marsh-bridge"));
  script.setSourceCode(PageScriptSource());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  profile->scripts()->insert(script);
}

PageBridge::PageBridge(QWebEnginePage* page, PageBrowser* browser, PageQueryHandler* handler)
    : QObject(nullptr), page_(page), browser_(browser), handler_(handler), link_(std::make_shared<BridgeLink>()) {
  link_->bridge = this;
}

PageBridge::~PageBridge() {
  CancelAll();
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->bridge = nullptr;
}

void PageBridge::CancelAll() {
  ++generation_;
  std::map<int, QueryAnswer*> open;
  open.swap(open_);
  for (auto& [id, answer] : open) {
    answer->End();
    if (handler_) handler_->OnQueryCanceled(browser_, id);
    answer->Release();
  }
}

void PageBridge::query(int id, const QString& request, bool persistent) {
  // The web channel is there for whatever document the page shows; only the
  // launcher's own pages may reach the handler.
  std::string origin =
      page_ ? page_->url()
                  .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                  .toString(QUrl::FullyEncoded)
                  .toStdString()
            : std::string();
  auto* answer = new QueryAnswer(link_, generation_, id, persistent);
  bool handled = false;
  if (handler_ && IsLauncherOrigin(origin)) {
    // The page's text as it is, no copy (the handler converts it at once).
    std::u16string_view text(reinterpret_cast<const char16_t*>(request.utf16()), static_cast<size_t>(request.size()));
    handled = handler_->OnQuery(browser_, origin, id, text, persistent, answer);
  }
  if (!handled) {
    if (!answer->answered()) answer->Failure(-1, u"Unhandled query");
    answer->Release();
    return;
  }
  if (answer->ended()) {
    answer->Release();
    return;
  }
  auto old = open_.find(id);
  if (old != open_.end()) {
    old->second->End();
    old->second->Release();
  }
  open_[id] = answer;  // keeps our reference
}

void PageBridge::reset() { CancelAll(); }

void PageBridge::cancel(int id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  QueryAnswer* answer = it->second;
  open_.erase(it);
  answer->End();
  if (handler_) handler_->OnQueryCanceled(browser_, id);
  answer->Release();
}

void PageBridge::Deliver(uint64_t generation, int id, bool ok, int code, const QString& text, bool ends) {
  // Answers to the queries of a document that is gone (its ids start over
  // in the next one) are dropped.
  if (generation != generation_) return;
  if (ends) {
    auto it = open_.find(id);
    if (it != open_.end()) {
      it->second->Release();
      open_.erase(it);
    }
  }
  emit answer(id, ok, code, text);
}

}  // namespace qm::browser
