// The scripts' view of the engine's command line (no Qt: also in the
// builds without the GUI, whose workers load the same scripts).
#include <cstring>
#include <string>

#include "browser/exports_bridge.h"
#include "engine/command_line.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len) {
  ExportBarrier([&] {
    if (name == nullptr || value == nullptr) {
      LogInvalidParameter("qm_cef_get_switch_value");
      return;
    }
    if (len <= 0) return;
    std::string gbk = qm::cp::Utf8ToGbk(EngineGlobalCommandLine().GetSwitchValue(qm::cp::GbkToUtf8(name)));
    if (gbk.size() + 1 > static_cast<size_t>(len)) {
      // A cut value would be a wrong value: hand out none.
      LogPrintf("qm_cef_get_switch_value: the value of %s needs %zu bytes, the buffer has %d", name,
                gbk.size() + 1, static_cast<int>(len));
      value[0] = '\0';
      return;
    }
    std::memcpy(value, gbk.c_str(), gbk.size() + 1);
  }, [&] {
    value[0] = '\0';
  });
}

QM_EXPORT bool qm_cef_has_switch(const char* name) {
  return ExportBarrier<bool>(false, [&]() -> bool {
    if (name == nullptr) {
      LogInvalidParameter("qm_cef_has_switch");
      return false;
    }
    return EngineGlobalCommandLine().HasSwitch(qm::cp::GbkToUtf8(name));
  });
}
