#include "browser/page_bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/codepage.h"
#include "resources/answer_store.h"
#include "resources/resource_endpoint.h"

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

  // Taken now: the page's own scripts cannot change what fetches its answers.
  var fetchText = window.fetch;
  var utf16 = new TextDecoder('utf-16le', {ignoreBOM: true});
  var resolved = Promise.resolve();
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
      var settle = function (id, ok, code, text) {
        var q = pending.get(id);
        if (!q) return;
        if (ok) {
          if (!q.persistent) pending.delete(id);
          call(q.onSuccess, text);
        } else {
          pending.delete(id);
          call(q.onFailure, code, text);
        }
      };
      // A query's answers reach it in the order they were sent: while a kept
      // answer is being fetched, the later ones wait behind it.
      var queue = function (q, step) {
        var p = q.behind.then(step);
        q.behind = p;
        p.then(function () { if (q.behind === p) q.behind = null; });
      };
      b.answer.connect(function (id, ok, code, text) {
        var q = pending.get(id);
        if (!q) return;
        if (q.behind) queue(q, function () { settle(id, ok, code, text); });
        else settle(id, ok, code, text);
      });
      // A large answer waits at the launcher, once, for this page: its bytes
      // as the launcher wrote them (ASCII), or the text in UTF-16.
      b.answerKept.connect(function (id, address) {
        var q = pending.get(id);
        if (!q) return;
        var text = fetchText.call(window, address, {cache: 'no-store', credentials: 'same-origin'}).then(function (r) {
          if (r.status !== 200) throw new Error('status ' + r.status);
          if ((r.headers.get('Content-Type') || '').indexOf('utf-16le') < 0) return r.text();
          return r.arrayBuffer().then(function (bytes) { return utf16.decode(bytes); });
        });
        if (!q.behind) q.behind = resolved;
        queue(q, function () {
          return text.then(function (t) { settle(id, true, 0, t); }, function (e) {
            // The answer is gone (the page took too long, or the launcher
            // dropped it): the query ends here, and at the launcher too.
            if (pending.get(id) !== q) return;
            pending.delete(id);
            b.cancel(id);
            call(q.onFailure, -1, 'answer lost (' + e.message + ')');
          });
        });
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

// Adds the endpoint's secret and the page's token to the page's requests for
// its kept answers (the profile's interceptor leaves them to this one); the
// endpoint gives a kept answer only to the page it was kept for.
class KeptAnswerInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  KeptAnswerInterceptor(const std::string& token, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent),
        token_(QByteArray::fromStdString(token)),
        secret_(QByteArray::fromStdString(resources::ResourceEndpointSecret())) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("quill-marsh") ||
        !url.path(QUrl::FullyEncoded).startsWith(QLatin1String(resources::kAnswerPath)))
      return;
    info.setHttpHeader(QByteArray(resources::ResourceSecretHeaderName()), secret_);
    info.setHttpHeader(QByteArray(resources::kAnswerPageHeader), token_);
  }

 private:
  const QByteArray token_;
  const QByteArray secret_;
};

bool WellFormedUtf16(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
    ++i;
  }
  return true;
}

}  // namespace

// One query's answer channel. Thread-safe; answers go to the page through
// the GUI thread and never wait for it. The answer's text is made on the
// answering thread, outside the link's lock, which every query of the page
// shares: workers answering at once convert their texts side by side. A
// large text is kept for the page to fetch (answer_store.h); only its
// address goes over the web channel.
class QueryAnswer : public PageQueryCallback {
 public:
  QueryAnswer(std::shared_ptr<BridgeLink> link, uint64_t generation, int id, bool persistent)
      : link_(std::move(link)), generation_(generation), id_(id), persistent_(persistent) {}

  void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void Success(const std::u16string& response) override {
    if (response.size() * sizeof(char16_t) >= kKeptAnswerBytes && !ended_.load() && KeepUtf16(response)) return;
    Answer(true, QString::fromUtf16(response.data(), static_cast<qsizetype>(response.size())), 0, !persistent_);
  }
  // Straight into the text the page gets: no UTF-16 copy in between.
  void SuccessGbk(std::string_view response) override {
    if (ended_.load()) return;  // dropped anyway: spare the conversion
    if (response.size() >= kKeptAnswerBytes && KeepGbk(response)) return;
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
  static_assert(std::endian::native == std::endian::little, "kept UTF-16 texts are little-endian");

  ~QueryAnswer() = default;

  // The workers' text as the page will read it: ASCII bytes as they are,
  // anything else converted to UTF-16 as it would be for the web channel.
  // False when the store has no room: the text then takes the web channel.
  bool KeepGbk(std::string_view gbk) {
    resources::AnswerStore& store = resources::SharedAnswerStore();
    bool ascii = platform::cp::IsAscii(gbk);
    if (!store.HasRoomFor(ascii ? gbk.size() : gbk.size() * sizeof(char16_t))) return false;
    std::string body;
    if (ascii) {
      body.assign(gbk);
    } else {
      body.resize(gbk.size() * sizeof(char16_t));
      size_t units = platform::cp::GbkToUtf16(gbk, reinterpret_cast<char16_t*>(body.data()));
      body.resize(units * sizeof(char16_t));
    }
    return Keep(ascii ? resources::kAnswerAsciiType : resources::kAnswerUtf16Type, std::move(body));
  }
  // A text with a lone surrogate keeps to the web channel, which carries it
  // as it always did.
  bool KeepUtf16(const std::u16string& text) {
    if (!WellFormedUtf16(text) || !resources::SharedAnswerStore().HasRoomFor(text.size() * sizeof(char16_t)))
      return false;
    std::string body(text.size() * sizeof(char16_t), '\0');
    std::memcpy(body.data(), text.data(), body.size());
    return Keep(resources::kAnswerUtf16Type, std::move(body));
  }
  bool Keep(const char* type, std::string body) {
    std::string name = resources::SharedAnswerStore().Keep(link_->page, type, &body);
    if (name.empty()) return false;
    Answer(true, QString(), 0, !persistent_, std::move(name));
    return true;
  }

  // kept: the name of a kept answer, which is dropped when it cannot reach
  // the page.
  void Answer(bool ok, QString qtext, int code, bool ends, std::string kept = std::string()) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (ended_.load()) {
      if (!kept.empty()) resources::SharedAnswerStore().Drop(kept);
      return;
    }
    answered_.store(true);
    if (ends) ended_.store(true);
    PageBridge* bridge = link_->bridge;
    if (!bridge) {
      if (!kept.empty()) resources::SharedAnswerStore().Drop(kept);
      return;
    }
    int id = id_;
    uint64_t generation = generation_;
    // Posted under the link's lock: the bridge cannot go away meanwhile, and
    // Qt drops events posted to an object deleted later.
    QMetaObject::invokeMethod(
        bridge,
        [bridge, generation, id, ok, code, qtext = std::move(qtext), ends, kept = std::move(kept)] {
          bridge->Deliver(generation, id, ok, code, qtext, ends, kept);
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
  link_->page = resources::UnguessableName();
  // Owned by the page, which keeps only a pointer to it.
  if (page_) page_->setUrlRequestInterceptor(new KeptAnswerInterceptor(link_->page, page_));
  sweep_.setSingleShot(true);
  connect(&sweep_, &QTimer::timeout, this, &PageBridge::SweepKept);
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
  // What the page has not fetched yet it never will.
  resources::SharedAnswerStore().DropPage(link_->page);
}

void PageBridge::SweepKept() {
  int64_t next = resources::SharedAnswerStore().Sweep();
  if (next >= 0) sweep_.start(static_cast<int>(next) + 50);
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

void PageBridge::Deliver(uint64_t generation, int id, bool ok, int code, const QString& text, bool ends,
                         const std::string& kept) {
  // Answers to the queries of a document that is gone (its ids start over
  // in the next one) are dropped.
  if (generation != generation_) {
    if (!kept.empty()) resources::SharedAnswerStore().Drop(kept);
    return;
  }
  if (ends) {
    auto it = open_.find(id);
    if (it != open_.end()) {
      it->second->Release();
      open_.erase(it);
    }
  }
  if (kept.empty()) {
    emit answer(id, ok, code, text);
    return;
  }
  // Whatever the page does not fetch goes when it expires.
  if (!sweep_.isActive()) sweep_.start(static_cast<int>(resources::SharedAnswerStore().limits().lifetime_ms) + 50);
  emit answerKept(id, QString::fromLatin1(kLauncherOrigin) + QLatin1String(resources::kAnswerPath) +
                          QString::fromLatin1(kept.data(), static_cast<qsizetype>(kept.size())));
}

}  // namespace qm::browser
