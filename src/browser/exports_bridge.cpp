// The scripts' view of the first browser (the engine's command line is in
// exports_switches.cpp).
#include <memory>
#include <string>

#include "browser/browser_client.h"
#include "browser/exports_bridge.h"
#include "engine/engine.h"
#include "engine/message_box.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

namespace qm::browser {

namespace {

// The first browser; with none (or no client yet), the box and null.
std::shared_ptr<PageBrowser> FirstBrowserOrBox() {
  if (BrowserClient* client = BrowserClient::Get()) return client->GetBrowser();
  engine::ShowMessageBoxUtf8("无法找到browser", "error", 0x10);
  return nullptr;
}

}  // namespace

}  // namespace qm::browser

QM_EXPORT void qm_navigate_url(const char* url) {
  qm::runtime::ExportBarrier([&] {
    if (url == nullptr) return;
    if (auto browser = qm::browser::FirstBrowserOrBox()) browser->LoadUrl(qm::platform::cp::GbkToUtf8(url));
  });
}

QM_EXPORT void qm_reload(void) {
  qm::runtime::ExportBarrier([&] {
    if (auto browser = qm::browser::FirstBrowserOrBox()) browser->Reload();
  });
}
