// The layered main window, the other form of the launcher's main window
// (switch "disable-shadow-win"): a per-pixel-alpha window of the class
// "Quill Marsh" showing a background picture, a companion window of the
// class "InvisibleWindow" over it that lets the picture through everywhere
// but where the browser sits, and inside the companion the child "CefWindow"
// that hosts the browser. The tray icon, page events, first show and quit
// are the frame's. Everything runs on the GUI thread.
#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>

#include <cstdint>
#include <string>

#include "windows/frame.h"

namespace qm::windows {

// Loads "ui/animation/bg0.png" as the background picture and makes the three
// windows (hidden); the browser host's creation calls `callback` with the
// host, which creates the browser and the script host there. The host is
// width x height (the main window's default size). Returns 0. Without the
// picture the windows take the default size and show only the browser.
int CreateLayeredMainWindow(BrowserCreationCallback callback, int width, int height);

// The background picture's size; a side that is 0 falls back to the main
// window's default width or height (and keeps it).
int PictureWidth();
int PictureHeight();
// PictureWidth x PictureHeight when a picture is loaded, else invalid (the
// first show then grows to the frame's size).
QSize LayeredFullSize();

// Where the browser's host sits inside the layered window (130, 1 at load).
QPoint CefOffset();

// Draws the background picture into the main window at width x height
// (qm_resize_window); nothing when the main window is the frame. GUI thread.
void DrawBackgroundAt(int width, int height);

// The scripts' window picture: the UI picture `ui_path` drawn into the main
// window at width x height (bounded by the screen), and the browser's host
// moved to cef_x, cef_y at cef_width x cef_height. Waits for the GUI thread.
void SetWindowPicture(const std::string& ui_path, int32_t width, int32_t height, int32_t cef_x, int32_t cef_y,
                      int32_t cef_width, int32_t cef_height);
// Takes the browser host's new offset and has the GUI thread change the
// background picture to `utf8_path` (as GBK) later, without waiting.
void ChangePictureLater(const std::string& utf8_path, int32_t offset_x, int32_t offset_y);
// Sets the main window's icon to the icon of the program's file type (GBK
// path); false when the file is not there or no icon was found.
bool SetIconFromProgram(const std::string& exe_path);

void ResetLayeredForTesting();

}  // namespace qm::windows
