// Exports that move, size, minimise, restore and hide the main window, set
// the drag strip and show a tray balloon. Scripts call them on their
// workers; each hands its work to the GUI thread and waits for it. Texts are
// GBK. One declaration per line (the scripts' cdefs come from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Tells the pages the window deactivates, then minimises it; no answer.
QM_EXPORT void qm_minimize_window(void);
// Maximises the main window; no answer.
QM_EXPORT void qm_maximize_window(void);
// Tells the pages the window activates, then restores it (before its first
// show: shows it at once); no answer.
QM_EXPORT void qm_restore_window(void);
// Whether the main window is minimised; false when there is none or on failure.
QM_EXPORT bool qm_is_iconic(void);
// Moves the main window by deltaX, deltaY from where it is; no answer.
QM_EXPORT void qm_move_cef_window(int32_t deltaX, int32_t deltaY);
// Sizes the main window to x by y (bound to the screen) and redraws its background; no answer.
QM_EXPORT void qm_resize_window(int32_t x, int32_t y);
// Sets the height of the strip at the top of the page that drags the window; no answer.
QM_EXPORT void qm_set_drag_height(int32_t height);
// Tells the pages the window deactivates and hides it and its taskbar button; no answer.
QM_EXPORT void qm_taskbar_hide(void);
// Tells the pages the window activates and shows it with its taskbar button; no answer.
QM_EXPORT void qm_taskbar_show(void);
// Whether the main window is hidden from the taskbar; false on failure.
QM_EXPORT bool qm_taskbar_ishidden(void);
// Shows info in a tray balloon when hidden or minimised; true when asked for, false when on show.
QM_EXPORT bool qm_show_notificationicon_info(const char* info);

// The layered main window ("disable-shadow-win"): its picture and size, the
// browser's place in it, and the window's icon. Texts: pic and exe_path GBK,
// picPath UTF-8.
// Sets the layered window's picture pic at width x height and the browser's place in it; no answer.
QM_EXPORT void qm_set_window(const char* pic, int32_t width, int32_t height, int32_t cefX, int32_t cefY,
                             int32_t cefWidth, int32_t cefHeight);
// Changes the layered window's picture to picPath at the offset later on the GUI thread; no answer.
QM_EXPORT void qm_change_picture(const char* picPath, int32_t offsetX, int32_t offsetY);
// Gives the window the icon of the program exe_path; true when set, false when it has none or null.
QM_EXPORT bool qm_change_icon_from_exe(const char* exe_path);

// Overlays over the launcher window: a frame animation, a logo and a
// picture (UI paths).
// Plays the frames beginFrame to endFrame of fileFormat at x, y every delay ms, repeating when asked.
QM_EXPORT void qm_play_animation(int32_t x, int32_t y, int32_t delay, const char* fileFormat, int32_t beginFrame,
                                 int32_t endFrame, bool repeat);
// Stops the overlay animation and closes its window; no answer.
QM_EXPORT void qm_stop_animation(void);
// Stops the animation's frame timer unless a picture overlay is open; no answer.
QM_EXPORT void qm_pause_animation(void);
// Restarts the animation's frame timer when there is an animation; no answer.
QM_EXPORT void qm_continue_animation(void);
// Shows the logo picture file at x, y (moves the one shown); no answer.
QM_EXPORT void qm_show_logo(int32_t x, int32_t y, const char* file);
// Closes the logo overlay when there is one; no answer.
QM_EXPORT void qm_close_logo(void);
// Shows the picture file at x, y over the launcher window; no answer.
QM_EXPORT void qm_show_pic(int32_t x, int32_t y, const char* file);
// Closes the picture overlay when there is one; no answer.
QM_EXPORT void qm_close_pic(void);
