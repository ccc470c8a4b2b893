// The scripts' view of the engine's command line and of the first browser.
#include <cstring>
#include <memory>
#include <string>

#include "browser/browser_client.h"
#include "browser/exports_bridge.h"
#include "engine/engine.h"
#include "engine/message_box.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/text.h"

QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len) {
  if (name == nullptr || value == nullptr) {
    LogInvalidParameter("qm_cef_get_switch_value");
    return;
  }
  if (len <= 0) return;
  try {
    std::string gbk = Utf8ToGbk(EngineGlobalCommandLine().GetSwitchValue(GbkToUtf8(name)));
    if (gbk.size() + 1 > static_cast<size_t>(len)) {
      // A cut value would be a wrong value: hand out none.
      LogPrintf("qm_cef_get_switch_value: the value of %s needs %zu bytes, the buffer has %d", name,
                gbk.size() + 1, static_cast<int>(len));
      value[0] = '\0';
      return;
    }
    std::memcpy(value, gbk.c_str(), gbk.size() + 1);
  } catch (...) {
    value[0] = '\0';
  }
}

QM_EXPORT bool qm_cef_has_switch(const char* name) {
  if (name == nullptr) {
    LogInvalidParameter("qm_cef_has_switch");
    return false;
  }
  try {
    return EngineGlobalCommandLine().HasSwitch(GbkToUtf8(name));
  } catch (...) {
    return false;
  }
}

namespace {

// The first browser; with none (or no client yet), the box and null.
std::shared_ptr<qm::browser::PageBrowser> FirstBrowserOrBox() {
  if (BrowserClient* client = BrowserClient::Get()) return client->GetBrowser();
  ShowMessageBoxUtf8("无法找到browser", "error", 0x10);
  return nullptr;
}

}  // namespace

QM_EXPORT void qm_navigate_url(const char* url) {
  if (url == nullptr) return;
  try {
    if (auto browser = FirstBrowserOrBox()) browser->LoadUrl(GbkToUtf8(url));
  } catch (...) {
  }
}

QM_EXPORT void qm_reload(void) {
  ExportBarrier([&] {
    if (auto browser = FirstBrowserOrBox()) browser->Reload();
  });
}
