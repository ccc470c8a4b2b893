// Message boxes of the launcher. Flags and results are the classic message
// box values: buttons 0 OK, 1 OK/Cancel, 3 Yes/No/Cancel, 4 Yes/No; icons
// 0x10 stop, 0x20 question, 0x30 warning, 0x40 information; results 1 OK,
// 2 Cancel, 6 Yes, 7 No.
//
// Nobody can answer a box on the offscreen platform, so there (and whenever
// QM_MESSAGE_BOX_AUTO is set) a box answers itself with its first button at
// once, after writing "message box: <title>: <text>" to stderr.
#pragma once

#include <string>

// Shows a modal box (texts in UTF-8) on the GUI thread and returns the
// answer; from another thread the call is handed to the GUI thread.
int ShowMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags);

// Whether boxes answer themselves now.
bool MessageBoxesAnswerThemselves();
