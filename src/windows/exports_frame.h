// Exports of the frame window and the quit, by name from the launcher
// executable. One declaration per line (the scripts' cdefs come from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Sets whether closing the window quits the launcher (before it only tells the pages); no answer.
QM_EXPORT void qm_allow_quit(bool enable);
// Sets whether the end of the desktop session sends the final gather; no answer.
QM_EXPORT void qm_allow_logoff_upload(bool allow);
// Quits the launcher (force: without asking the pages, else after the final gather); always 0.
QM_EXPORT int32_t qm_quit_application(bool force);
// Quits the launcher as qm_quit_application without force does; no answer.
QM_EXPORT void qm_close_window(void);
