// The browser application object: the engine's command-line hooks and, once
// the profile exists, the page script that gives every frame of the
// launcher's own origin "lt", "cefQuery" and "cefQueryCancel".
#pragma once

#include <string>

#include "engine/engine.h"

namespace qm::browser {

class LauncherApp : public engine::EngineApp {
 public:
  // Browser process (empty process type): "disable-gpu" when the GPU is off
  // in "setting.ini", then "no-proxy-server". Chromium hands both on to the
  // helper processes it starts.
  void OnBeforeCommandLineProcessing(const std::string& process_type, engine::EngineCommandLine& command_line) override;
  // A helper process's command line: "disable-gpu" when the GPU is off.
  void OnBeforeChildProcessLaunch(engine::EngineCommandLine& command_line);
  // Installs the page script on the launcher's profile.
  void OnContextInitialized(QWebEngineProfile* profile) override;
};

}  // namespace qm::browser
