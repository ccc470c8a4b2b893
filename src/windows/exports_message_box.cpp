// The exports declared in exports_message_box.h: each one call of the export barrier
// around the subsystem's own functions.

#include "windows/exports_message_box.h"
#include "runtime/export_guard.h"
#include "windows/message_boxes.h"

bool ShowConfirmMessageBox(const char* title, const char* msg) {
  // A box without a text asks nothing: not shown, and not confirmed.
  return qm::runtime::ExportBarrier<bool>(
      false, [&]() -> bool { return msg && qm::windows::ShowTopMostMessageBox(msg, title, 1, 0, nullptr) == 1; });
}

void ShowSimpleMessageBox(const char* title, const char* msg) {
  qm::runtime::ExportBarrier([&] {
    if (msg) qm::windows::ShowTopMostMessageBox(msg, title, 2, 0, nullptr);
  });
}
