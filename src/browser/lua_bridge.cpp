/*
 * Connects the browser client's page queries to the Lua query handler and the script host's loader
 * to the resource store. It also passes test broadcasts, converted from GBK to UTF-16, to every
 * worker through the shared thread set.
 */
#include "browser/lua_bridge.h"

#include <cstdint>
#include <vector>

#include "browser/exports_bridge_test.h"
#include "browser/lua_query_handler.h"
#include "platform/codepage.h"
#include "resources/resource_store.h"
#include "runtime/export_guard.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"

namespace qm::browser {

bool LoadScriptFromResources(const std::string& ui_path, std::string* bytes) {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  std::vector<uint8_t> buffer;
  // A zero result means the bytes were copied into buffer; otherwise the store may still have
  // pointed data at an in-memory copy.
  if (resources::LoadResource(ui_path, &data, &size, buffer) == 0) {
    bytes->assign(buffer.begin(), buffer.end());
    return true;
  }
  // A compiled-in resource (or none at all): an empty one is as good as none.
  if (data == nullptr || size <= 0) return false;
  bytes->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  return true;
}

void InstallLuaBridge() {
  SetPageQueryHandlerFactory(&MakeLuaQueryHandler);
  scripthost::SetScriptLoader(&LoadScriptFromResources);
}

void TestBroadcast(const std::string& json) {
  if (!runtime::GetLaunchState().test_mode) {
    runtime::LogPrintf("qm_test_broadcast: test mode only");
    return;
  }
  // When no thread set exists, the broadcast is dropped without a log line.
  if (auto* set = scripthost::g_thread_set.load(std::memory_order_acquire)) {
    set->Broadcast(platform::cp::GbkToUtf16(json));
  }
}

}  // namespace qm::browser
