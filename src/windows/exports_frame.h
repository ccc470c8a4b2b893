// Exports of the frame window and the quit, by name from the launcher
// executable. One declaration per line (the scripts' cdefs come from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT void qm_allow_quit(bool enable);
QM_EXPORT void qm_allow_logoff_upload(bool allow);
QM_EXPORT int32_t qm_quit_application(bool force);
QM_EXPORT void qm_close_window(void);
