// The exports declared in exports_dialogs.h: each one call of the export barrier
// around the subsystem's own functions.

#include "natives/exports_dialogs.h"
#include "natives/dialogs.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

QM_EXPORT bool qm_browse_for_file(char* file, int32_t len, const char* filter, const char* title) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // No room for an answer: refused before the dialog opens.
    if (!file || len <= 0) {
      qm::runtime::LogInvalidParameter("qm_browser_for_file");
      return false;
    }
    file[0] = '\0';
    const std::optional<std::string> chosen =
        qm::natives::BrowseForFile(qm::natives::ConvertFilter(filter), title ? title : "");
    return chosen && qm::runtime::CopyWhole(file, len, *chosen);
  });
}

QM_EXPORT bool qm_browse_for_folder(char* folder, int32_t len, const char* title) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // No room for an answer: refused before the dialog opens.
    if (!folder) {
      qm::runtime::LogInvalidParameter("qm_browse_for_folder");
      return false;
    }
    // A folder the caller put in the buffer is where the chooser opens; the
    // answer is bounded by the caller's buffer when it gives its length.
    const std::optional<std::string> chosen = qm::natives::BrowseForFolder(
        len > 0 ? std::string(folder, strnlen(folder, size_t(len))) : std::string(), title ? title : "");
    return chosen && qm::runtime::CopyWhole(folder, len > 0 ? int64_t{len} : INT64_MAX, *chosen);
  });
}

QM_EXPORT bool qm_extract_icon(const char* exeFile, const char* pngFile) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!exeFile || !pngFile) {
      qm::runtime::LogInvalidParameter("qm_extract_icon");
      return false;
    }
    return qm::natives::ExtractIcon(exeFile, pngFile);
  });
}
