/*
 * Turns the engine's command-line switches into launch-state fields and the main window's size,
 * and answers whether and where the remote debugging port opens. LeadingInt parses every numeric
 * switch and the port variable. In the shown start-up, ApplyStartupSwitches runs before the main
 * window is created, which is when the size below is read.
 */
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"

namespace qm::app {

// Kept unless "test-big-window" doubles both.
int32_t g_window_width = 1024;
int32_t g_window_height = 620;

int32_t LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    // Once value passes INT32_MAX it stops growing, so a long run of digits cannot overflow the
    // 64-bit value, and the clamp below still sees it as too large. Example: "99999999999" stops
    // at 9999999999 and gives INT32_MAX; "-2147483649" gives INT32_MIN.
    if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');
  }
  // A lone sign or a text without digits, such as "-" or "abc", gives 0; "12abc" gives 12.
  if (!any) return 0;
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void ApplyStartupSwitches(const engine::EngineCommandLine& cl) {
  runtime::LaunchState& state = runtime::GetLaunchState();

  std::string folder = cl.GetSwitchValue("qm-resource-folder");
  if (!folder.empty()) {
    // The value is converted to GBK and given a trailing backslash before it is checked and
    // stored.
    folder = runtime::EnsureTrailingBackslash(platform::cp::Utf8ToGbk(folder));
    runtime::LogPrintf("qm-resource-folder = %s", folder.c_str());
    if (qm::runtime::DirExists(folder)) {
      runtime::GetAppFolders().SetResourceFolder(folder);
    } else {
      // A missing folder only shows the box; the resource folder is left as it was.
      runtime::ShowMessageBox(platform::cp::Utf8ToGbk("设置的目录不存在").c_str(), "", runtime::kMbOk);
    }
  }
  std::string bq_home = cl.GetSwitchValue("bq-home-dir");
  if (!bq_home.empty()) state.bq_home_dir = runtime::EnsureTrailingBackslash(platform::cp::Utf8ToGbk(bq_home));
  std::string vj = cl.GetSwitchValue("vj-patcher-parameter");
  if (!vj.empty()) state.vj_patcher_parameter = platform::cp::Utf8ToGbk(vj);

  // Only ever sets the flag; without the switch, an earlier value stays.
  if (cl.HasSwitch("disable-gpu")) state.gpu_disabled = true;
  state.test_startup_animation = cl.HasSwitch("test-startup-animation");
  state.test_mode = cl.HasSwitch("test-mode");
  state.first_time_launched = cl.HasSwitch("first-time-launched");
  state.disable_shadow_win = cl.HasSwitch("disable-shadow-win");
  // Hot patching is switched on whatever the command line says.
  state.hot_patch_enabled = true;
  if (cl.HasSwitch("test-big-window")) {
    g_window_width = 2048;
    g_window_height = 1240;
  }
  // Each shadow value changes only when its switch is present; a switch whose text has no digits
  // sets 0.
  if (cl.HasSwitch("shadow-win-size")) state.shadow_size = LeadingInt(cl.GetSwitchValue("shadow-win-size"));
  if (cl.HasSwitch("shadow-win-darkness")) state.shadow_darkness = LeadingInt(cl.GetSwitchValue("shadow-win-darkness"));
  if (cl.HasSwitch("shadow-win-sharpness")) {
    state.shadow_sharpness = LeadingInt(cl.GetSwitchValue("shadow-win-sharpness"));
  }
  if (cl.HasSwitch("qm-delay-hot-patch")) state.hot_patch_delay = LeadingInt(cl.GetSwitchValue("qm-delay-hot-patch"));

  if (state.first_time_launched) runtime::LogPrintf("with --first-time-launched");
}

bool RemoteDebuggingAllowed(const engine::EngineCommandLine& cl) {
  // Never from a setting: whoever can write "setting.ini", or merely reach
  // 127.0.0.1 while the port is open, could run scripts as this user.
  return cl.HasSwitch("test-mode");
}

void WarnOfTestMode(int port) {
  static const char kText[] =
      "WARNING: test mode (--test-mode) is for automated tests only. The debugging port 127.0.0.1:%d is open "
      "without authentication: any local user can drive this launcher's pages and run scripts as you.";
  // The warning goes to standard error framed by asterisks and flushed at once, then into the log
  // without the frame.
  std::fprintf(stderr, "\n*** ");
  std::fprintf(stderr, kText, port);
  std::fprintf(stderr, " ***\n\n");
  std::fflush(stderr);
  runtime::LogPrintf(kText, port);
}

int RemoteDebuggingPort() {
  // Example: "8000x" gives 8000; "0", "70000" or a text without digits falls back to 9222.
  const char* env = std::getenv("QM_REMOTE_DEBUGGING_PORT");
  if (env && *env) {
    int32_t port = LeadingInt(env);
    if (port > 0 && port <= 65535) return port;
  }
  return 9222;
}

}  // namespace qm::app
