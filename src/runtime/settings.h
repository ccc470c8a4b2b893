// "setting.ini", the launcher's settings file: two folders above the
// executable, in the private-profile format (runtime/profile.h). Its path is
// built here alone, straight as a system path, so that no read or write
// converts it; the launcher's own keys live in the section "Global".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm::runtime {

// The section of the launcher's own keys.
inline constexpr char kGlobalSection[] = "Global";

// The file's system path (UTF-8, '/'): the executable's folder followed by
// "/../../setting.ini". Tests and tools that run outside the launcher's
// executable set QM_SETTINGS_EXE_PATH (a system path) to stand in for the
// executable's path.
std::string SettingsFilePath();

// A key of "Global": the value cut to buffer_size - 1 bytes, or
// `default_value` likewise cut when the key or the file is missing.
std::string GetSetting(const std::string& key, const std::string& default_value, size_t buffer_size);

// A key of "Global" as an integer (see ProfileGetInt).
int32_t GetSettingInt(const std::string& key, int32_t default_value);

// Every key=value of a section, in file order.
std::vector<std::pair<std::string, std::string>> GetSettingsSection(const std::string& section);

// Writes key=value into "Global" (a null value removes the key). False with
// errno set on failure; a file with the read-only attribute is refused.
bool WriteSetting(const std::string& key, const char* value);

}  // namespace qm::runtime
