/*
 * Converts the scripts' GBK texts and hands them to the engine's queued message box with the
 * top-most flag.
 */
#include "windows/message_boxes.h"

#include <string>

#include "engine/message_box.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "windows/exports_message_box.h"

namespace qm::windows {

int ShowTopMostMessageBox(const char* text, const char* caption, int kind, int icon, void* /*owner*/) {
  // Only kind 1 and icons 1 and 2 add bits. Null texts become empty strings before conversion.
  unsigned flags = engine::kMessageBoxTopMost | (kind == 1 ? 1u : 0u);
  if (icon == 1) flags |= 0x40;
  if (icon == 2) flags |= 0x30;
  return engine::ShowQueuedMessageBoxUtf8(platform::cp::GbkToUtf8(text ? text : ""),
                                          platform::cp::GbkToUtf8(caption ? caption : ""), flags);
}

}  // namespace qm::windows
