// Exports that move, size, minimise, restore and hide the main window, set
// the drag strip and show a tray balloon. Scripts call them on their
// workers; each hands its work to the GUI thread and waits for it. Texts are
// GBK. One declaration per line (the scripts' cdefs come from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT void qm_minimize_window(void);
QM_EXPORT void qm_maximize_window(void);
QM_EXPORT void qm_restore_window(void);
QM_EXPORT bool qm_is_iconic(void);
QM_EXPORT void qm_move_cef_window(int32_t deltaX, int32_t deltaY);
QM_EXPORT void qm_resize_window(int32_t x, int32_t y);
QM_EXPORT void qm_set_drag_height(int32_t height);
QM_EXPORT void qm_taskbar_hide(void);
QM_EXPORT void qm_taskbar_show(void);
QM_EXPORT bool qm_taskbar_ishidden(void);
QM_EXPORT bool qm_show_notificationicon_info(const char* info);
