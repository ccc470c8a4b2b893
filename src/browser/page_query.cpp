/*
 * Holds the handler factory and event observer in atomics, hands page events to the observer and
 * then, as UTF-16, to the script host's thread set if there is one, and tests whether an origin is
 * the launcher's own.
 */
#include "browser/page_query.h"

#include <atomic>
#include <cctype>

#include "platform/codepage.h"
#include "scripthost/thread_set.h"

namespace qm::browser {

namespace {
std::atomic<PageQueryHandlerFactory> g_factory{nullptr};
std::atomic<void (*)(const std::string&)> g_event_observer{nullptr};
}  // namespace

void BroadcastPageEvent(const std::string& gbk_text) {
  if (auto observer = g_event_observer.load()) observer(gbk_text);
  scripthost::ThreadSet* set = scripthost::g_thread_set.load();
  if (!set) return;
  set->Broadcast(platform::cp::GbkToUtf16(gbk_text));
}

void SetPageEventObserverForTesting(void (*observer)(const std::string& gbk_text)) { g_event_observer.store(observer); }

void SetPageQueryHandlerFactory(PageQueryHandlerFactory factory) { g_factory.store(factory); }

PageQueryHandlerFactory GetPageQueryHandlerFactory() { return g_factory.load(); }

bool IsLauncherOrigin(const std::string& origin) {
  std::string o;
  o.reserve(origin.size());
  for (char c : origin) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!o.empty() && o.back() == '/') o.pop_back();
  // Compared after lowercasing and dropping one trailing slash, so the constant plus ":80/" in
  // capitals matches, while a second slash or another port does not.
  return o == kLauncherOrigin || o == std::string(kLauncherOrigin) + ":80";
}

}  // namespace qm::browser
