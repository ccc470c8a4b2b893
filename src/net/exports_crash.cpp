// The exports declared in exports_crash.h: each one call of the export barrier
// around the subsystem's own functions.

#include "net/exports_crash.h"
#include "net/crash_report.h"
#include "runtime/export_guard.h"

const char* AnalyzeDump(const char* root_dir) {
  return qm::runtime::ExportBarrier<const char*>("", [&]() -> const char* {
    // One result per calling thread: calls from two workers never share it.
    thread_local std::string result;
    result = qm::net::AnalyzeDumpText(root_dir ? root_dir : "");
    return result.c_str();
  });
}
