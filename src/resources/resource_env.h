// What the resource store needs from the rest of the launcher: the folders,
// the log, message boxes, text conversion and the launch state's archive
// fields. Kept behind these few functions so the store builds and is tested
// on its own; tests point the folders at fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::res {

// Log line (GBK text), printf-style.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Error message box with the stop icon; text and title are UTF-8 here and
// converted for the box.
void ErrorBox(const char* text_utf8, const char* title_utf8);

// Resource folder + relative (GBK, no separator handling).
std::string ResourcePath(const std::string& rel);
// Cache folder + relative (GBK, no separator handling).
std::string CachePath(const std::string& rel);
// A GBK path (backslashes allowed) as the system's UTF-8 path.
std::string SystemPath(const std::string& gbk_path);
// True when the GBK path names an existing regular file.
bool FileExists(const std::string& gbk_path);
std::string Utf8ToGbk(std::string_view utf8);

// The launch state's archive path (GBK) and running revision.
std::string UiArchivePath();
void SetUiArchivePath(const std::string& gbk_path);
void SetRevision(int32_t revision);
int32_t Revision();

// Test seams: replace the resource and cache folders (GBK, trailing
// separator); an empty text goes back to the launcher's folders.
void SetFolderOverrides(const std::string& resource_folder, const std::string& cache_folder);
// Test seam: sees every log line of the store (after it is written).
void SetLogObserver(void (*observer)(const char* line));

}  // namespace qm::res
