// The one routine behind the scripts' message boxes.
#pragma once

namespace qm::windows {

// Shows a box that stays above every other window and returns the answer
// (1 OK, 2 Cancel). kind 1 gives OK and Cancel, any other kind OK alone;
// icon 1 the information icon, icon 2 the warning icon, any other none.
// Texts are GBK, shown as they are. `owner` is accepted for the callers'
// sake; the box has no owner window (it never disables another window).
int ShowTopMostMessageBox(const char* text, const char* caption, int kind, int icon, void* owner);

}  // namespace qm::windows
