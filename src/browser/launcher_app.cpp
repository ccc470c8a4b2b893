#include "browser/launcher_app.h"

#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "browser/browser_texts.h"
#include "browser/page_bridge.h"
#include "runtime/folders.h"

namespace qm::browser {

void LauncherApp::OnBeforeCommandLineProcessing(const std::string& process_type,
                                                engine::EngineCommandLine& command_line) {
  if (!process_type.empty()) return;
  AddBrowserProcessSwitches(process_type, runtime::IsGpuDisabled(), command_line);
}

void LauncherApp::OnBeforeChildProcessLaunch(engine::EngineCommandLine& command_line) {
  AddChildProcessSwitches(runtime::IsGpuDisabled(), command_line);
}

void LauncherApp::OnContextInitialized(QWebEngineProfile* profile) {
  if (!profile) return;
  // Web security stays on: a remote page shown in a layer must not reach the
  // launcher's page, and through it the scripts.
  profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  // Failed loads get the launcher's own error page.
  profile->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  InstallPageScripts(profile);
}

}  // namespace qm::browser
