// The path translation point, offered to the scripts.
#include <cstring>
#include <string>

#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "scripthost/exports_scripthost.h"

QM_EXPORT int32_t qm_to_system_path(const char* path, bool game_folder, char* out, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (path == nullptr) {
      qm::runtime::LogInvalidParameter("qm_to_system_path");
      return -1;
    }
    std::string system = qm::platform::ToSystemPath(path, game_folder);
    if (system.size() >= static_cast<size_t>(INT32_MAX)) return -1;
    int32_t size = static_cast<int32_t>(system.size());
    if (out != nullptr && len > size) std::memcpy(out, system.c_str(), system.size() + 1);
    return size;
  });
}
