// Message boxes of the launcher. Flags and results are the classic message
// box values: buttons 0 OK, 1 OK/Cancel, 3 Yes/No/Cancel, 4 Yes/No; icons
// 0x10 stop, 0x20 question, 0x30 warning, 0x40 information; 0x40000 keeps
// the box above every other window; results 1 OK, 2 Cancel, 6 Yes, 7 No.
//
// Boxes are shown one at a time on the GUI thread: a box asked for while
// another is open waits in a queue behind it, never nested in the open
// box's event loop. A box is not modal to the other windows; only its caller
// waits for the answer.
//
// Nobody can answer a box on the offscreen platform, so there (and whenever
// QM_MESSAGE_BOX_AUTO is set) a box answers itself with its first button,
// after writing "message box: <title>: <text>" to stderr.
// QM_MESSAGE_BOX_AUTO=escape answers it with the Escape key instead (OK/Cancel
// gives Cancel).
#pragma once

#include <string>

namespace qm::engine {

constexpr unsigned kMessageBoxTopMost = 0x40000;

// Shows a box (texts in UTF-8) and returns the answer; from another thread
// the call is handed to the GUI thread and the caller waits. When boxes
// answer themselves the answer comes at once, without a window.
int ShowMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags);

// As ShowMessageBoxUtf8, but when boxes answer themselves the box is still
// made and queued on the GUI thread (when the application exists and its
// loop runs) and answered there, the way a user's answer comes. For boxes
// the scripts ask for.
int ShowQueuedMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags);

// Whether boxes answer themselves now.
bool MessageBoxesAnswerThemselves();

}  // namespace qm::engine
