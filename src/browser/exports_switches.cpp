// The scripts' view of the engine's command line (no Qt: also in the
// builds without the GUI, whose workers load the same scripts).
#include <cstring>
#include <string>

#include "browser/exports_switches.h"
#include "engine/command_line.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len) {
  qm::runtime::ExportBarrier(
      [&] {
        if (name == nullptr || value == nullptr) {
          qm::runtime::LogInvalidParameter("qm_cef_get_switch_value");
          return;
        }
        if (len <= 0) return;
        std::string gbk = qm::platform::cp::Utf8ToGbk(
            qm::engine::EngineGlobalCommandLine().GetSwitchValue(qm::platform::cp::GbkToUtf8(name)));
        if (gbk.size() + 1 > static_cast<size_t>(len)) {
          // A cut value would be a wrong value: hand out none.
          qm::runtime::LogPrintf("qm_cef_get_switch_value: the value of %s needs %zu bytes, the buffer has %d", name,
                                 gbk.size() + 1, static_cast<int>(len));
          value[0] = '\0';
          return;
        }
        std::memcpy(value, gbk.c_str(), gbk.size() + 1);
      },
      [&] { value[0] = '\0'; });
}

QM_EXPORT bool qm_cef_has_switch(const char* name) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (name == nullptr) {
      qm::runtime::LogInvalidParameter("qm_cef_has_switch");
      return false;
    }
    return qm::engine::EngineGlobalCommandLine().HasSwitch(qm::platform::cp::GbkToUtf8(name));
  });
}
