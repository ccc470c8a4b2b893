// The script host's exports: the path translation point, the interpreter's
// version, the script error queue and the shared critical sections.
#include <lua.hpp>

#include <cstring>
#include <string>

#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/script_errors.h"

namespace sh = qm::scripthost;

QM_EXPORT int32_t qm_to_system_path(const char* path, bool game_folder, char* out, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (path == nullptr) {
      qm::runtime::LogInvalidParameter("qm_to_system_path");
      return -1;
    }
    std::string system = qm::platform::ToSystemPath(path, game_folder);
    // A length that would not fit an int32_t gives -1, so every other result is a length.
    if (system.size() >= static_cast<size_t>(INT32_MAX)) return -1;
    int32_t size = static_cast<int32_t>(system.size());
    // The length is returned whether or not out was written, so a caller may pass a null out or
    // too small a len to learn it, then call again with len = size + 1.
    if (out != nullptr && len > size) std::memcpy(out, system.c_str(), system.size() + 1);
    return size;
  });
}

QM_EXPORT const char* qm_lua_version(void) {
  // LUAJIT_VERSION is a string literal, so the pointer handed out stays valid for the life of the
  // process.
  return qm::runtime::ExportBarrier<const char*>("", [&]() -> const char* { return LUAJIT_VERSION; });
}

QM_EXPORT void qm_add_script_error(const char* info, const char* detail) {
  qm::runtime::ExportBarrier([&] { sh::AddScriptError(info, detail); });
}

QM_EXPORT bool qm_drain_script_error(char* info, int32_t infoLen, char* detail, int32_t detailLen) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // The buffers are checked before draining, so a bad call leaves the queued error for the next
    // call.
    if (info == nullptr || detail == nullptr || infoLen <= 0 || detailLen <= 0) {
      qm::runtime::LogInvalidParameter("qm_drain_script_error");
      return false;
    }
    std::string title, text;
    // False here means the queue had nothing left to hand out.
    if (!sh::ScriptErrorQueue::Drain(&title, &text)) return false;
    sh::CopyCut(info, infoLen, title);
    sh::CopyCut(detail, detailLen, text);
    return true;
  });
}

QM_EXPORT void qm_enter_cs(int32_t index) {
  qm::runtime::ExportBarrier([&] { sh::EnterScriptLock(index); });
}

QM_EXPORT void qm_leave_cs(int32_t index) {
  qm::runtime::ExportBarrier([&] { sh::LeaveScriptLock(index); });
}
