#include "windows/message_boxes.h"

#include <string>

#include "engine/message_box.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "windows/exports_message_box.h"

int ShowTopMostMessageBox(const char* text, const char* caption, int kind, int icon, void* /*owner*/) {
  unsigned flags = kMessageBoxTopMost | (kind == 1 ? 1u : 0u);
  if (icon == 1) flags |= 0x40;
  if (icon == 2) flags |= 0x30;
  return ShowQueuedMessageBoxUtf8(qm::cp::GbkToUtf8(text ? text : ""), qm::cp::GbkToUtf8(caption ? caption : ""),
                                  flags);
}

bool ShowConfirmMessageBox(const char* title, const char* msg) {
  return ExportBarrier<bool>(false, [&]() -> bool {
    return ShowTopMostMessageBox(msg, title, 1, 0, nullptr) == 1;
  });
}

void ShowSimpleMessageBox(const char* title, const char* msg) {
  ExportBarrier([&] { ShowTopMostMessageBox(msg, title, 2, 0, nullptr); });
}
