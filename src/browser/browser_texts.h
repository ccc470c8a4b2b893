// The browser host's texts and small rules, without Qt: switches of the
// engine's command lines, the start address, the load-error page, the
// developer menu, the drag strip, the file-drag event, the window events and
// the frame's grow-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/command_line.h"

namespace qm::browser {

// Browser process (empty process type): "disable-gpu" when the GPU is off,
// then "no-proxy-server". Sub-processes keep their command line.
void AddBrowserProcessSwitches(const std::string& process_type, bool gpu_disabled,
                               engine::EngineCommandLine& command_line);
// A sub-process about to start: "disable-gpu" when the GPU is off.
void AddChildProcessSwitches(bool gpu_disabled, engine::EngineCommandLine& command_line);

// The value of "url", else the launcher's start page.
inline constexpr const char* kDefaultStartAddress = "http://quill-marsh/ui/html/main.html";
std::string StartAddress(const engine::EngineCommandLine& command_line);

// The page shown in a frame whose load failed (UTF-8). The address and the
// error text are escaped for HTML.
std::string LoadErrorPage(const std::string& failed_url, const std::string& error_text, int error_code);
// The engine's code of an aborted load (a navigation replaced by another).
inline constexpr int kLoadAborted = -3;

// Developer menu entries, in id order.
struct DeveloperMenuEntry {
  int id;
  const char* label;
};
inline constexpr DeveloperMenuEntry kDeveloperMenu[] = {
    {26500, "&Show DevTools"},  {26501, "Show cache folder"}, {26502, "Dump thread info"},   {26503, "Test"},
    {26504, "Switch to inner"}, {26505, "Dump info"},         {26506, "Reset VRB settings"},
};
inline constexpr int kFirstDeveloperCommand = 26500;
inline constexpr int kLastDeveloperCommand = 26506;

// Whether a press at screen y starts a window drag: strictly below the top
// of the page and strictly above top + height.
inline bool InDragStrip(int page_top, int y, int height) { return y > page_top && y < page_top + height; }

// The page event for files dragged onto the page (GBK file names, in the
// drag's order): {"msg": "MSG_CB_DRAG", "files": ["a","b"]}.
std::string DragEventText(const std::vector<std::string>& gbk_files);

// Window events.
inline constexpr const char* kActivateEvent = "{\"msg\" : \"MSG_CB_ACTIVATE_WIN\"}";
inline constexpr const char* kDeactivateEvent = "{\"msg\" : \"MSG_CB_DEACTIVATE_WIN\"}";
inline constexpr const char* kCloseEvent = "{\"msg\" : \"MSG_CB_CLOSE_WIN\"}";
inline constexpr const char* kOpenPreferenceEvent = "{\"msg\" : \"MSG_CB_OPEN_PREFERENCE\"}";
inline constexpr const char* kLaunchAgainEvent = "{\"msg\" : \"MSG_CB_LAUNCH_AGAIN\"}";

// Position of a window of `size` centred on a screen of `screen`, along one
// axis: screen/2 - size/2 when size/2 is below screen/2, else 0.
inline int CentredCoordinate(int screen, int size) { return size / 2 < screen / 2 ? screen / 2 - size / 2 : 0; }

// The frame's first-show animation, one tick every 10 ms.
struct GrowIn {
  float scale = 0.0f;
  float step = 0.1f;
  // Advances one tick; true once the full size is reached.
  bool Tick() {
    step -= 0.005f;
    float used = step > 0.005f ? step : 0.005f;
    scale += used;
    return scale >= 1.0f;
  }
};

}  // namespace qm::browser
