/*
 * Keeps the process-wide page query handler factory in an atomic that any thread may set or read,
 * and tests an origin against kLauncherOrigin, ignoring case and one trailing slash and accepting
 * an explicit :80.
 */
#include "shell/page_query.h"

#include <atomic>
#include <cctype>

namespace qm::shell {

namespace {
std::atomic<PageQueryHandlerFactory> g_factory{nullptr};
}

void SetPageQueryHandlerFactory(PageQueryHandlerFactory factory) { g_factory.store(factory); }

PageQueryHandlerFactory GetPageQueryHandlerFactory() { return g_factory.load(); }

bool IsLauncherOrigin(const std::string& origin) {
  std::string o;
  o.reserve(origin.size());
  for (char c : origin) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!o.empty() && o.back() == '/') o.pop_back();
  return o == kLauncherOrigin || o == std::string(kLauncherOrigin) + ":80";
}

}  // namespace qm::shell
