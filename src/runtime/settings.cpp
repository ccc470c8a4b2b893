/*
 * Locates setting.ini from the executable's path and hands each read or write to the profile
 * functions, with the launcher's keys in Global; the path is rebuilt on every call.
 */
#include "runtime/settings.h"

#include <cstdlib>

#include "platform/process_table.h"
#include "runtime/profile.h"

namespace qm::runtime {

std::string SettingsFilePath() {
  const char* fake = std::getenv("QM_SETTINGS_EXE_PATH");
  std::string exe = fake && *fake ? std::string(fake) : platform::OwnExecutablePath();
  // An empty QM_SETTINGS_EXE_PATH counts as unset. For /opt/qm/bin/launcher the result is
  // /opt/qm/bin/../../setting.ini; a path with no slash leaves only /../../setting.ini.
  size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash)) + "/../../setting.ini";
}

std::string GetSetting(const std::string& key, const std::string& default_value, size_t buffer_size) {
  return ProfileGetString(kGlobalSection, key, default_value, SettingsFilePath(), buffer_size);
}

int32_t GetSettingInt(const std::string& key, int32_t default_value) {
  return ProfileGetInt(kGlobalSection, key, default_value, SettingsFilePath());
}

std::vector<std::pair<std::string, std::string>> GetSettingsSection(const std::string& section) {
  return ProfileGetSection(section, SettingsFilePath());
}

bool WriteSetting(const std::string& key, const char* value) {
  return ProfileWriteString(kGlobalSection, key, value, SettingsFilePath());
}

}  // namespace qm::runtime
