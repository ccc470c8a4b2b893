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

// The layered main window ("disable-shadow-win"): its picture and size, the
// browser's place in it, and the window's icon. Texts: pic and exe_path GBK,
// picPath UTF-8.
QM_EXPORT void qm_set_window(const char* pic, int32_t width, int32_t height, int32_t cefX, int32_t cefY,
                             int32_t cefWidth, int32_t cefHeight);
QM_EXPORT void qm_change_picture(const char* picPath, int32_t offsetX, int32_t offsetY);
QM_EXPORT bool qm_change_icon_from_exe(const char* exe_path);

// Overlays over the launcher window: a frame animation, a logo and a
// picture (UI paths).
QM_EXPORT void qm_play_animation(int32_t x, int32_t y, int32_t delay, const char* fileFormat, int32_t beginFrame,
                                 int32_t endFrame, bool repeat);
QM_EXPORT void qm_stop_animation(void);
QM_EXPORT void qm_pause_animation(void);
QM_EXPORT void qm_continue_animation(void);
QM_EXPORT void qm_show_logo(int32_t x, int32_t y, const char* file);
QM_EXPORT void qm_close_logo(void);
QM_EXPORT void qm_show_pic(int32_t x, int32_t y, const char* file);
QM_EXPORT void qm_close_pic(void);
