// File primitives shared by the native layer: reading, opening, moving and
// writing files. Paths are GBK texts in the Windows shape (either
// separator); they reach the system through ToSystemPath. Files the launcher
// writes for itself are retried once after their read-only attribute has been
// cleared. Folder and path logic is in runtime/folders.h; the failures here
// reach the user through runtime/hooks.h, never through the log (which
// writes with these).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::runtime {

// Reads the whole file into `out` (replacing its content). A file that cannot
// be opened leaves `out` untouched; a short read shows "ReadAll()错误" and
// leaves `out` at the full size.
void ReadAll(const std::string& path, std::vector<uint8_t>& out);
void ReadAll(const std::string& path, std::vector<char>& out);

// fopen with the read-only retry. Modes as fopen's ("a+", "wb", ...); the
// stream is close-on-exec; a file it creates gets `create_mode` (less the
// umask). Null when both attempts fail.
FILE* OpenFileRetry(const std::string& path, const char* mode, unsigned create_mode = 0666);

// Files of the user alone (logs): opened as OpenFileRetry does, created
// 0600, and an existing file is set to 0600 too.
FILE* OpenPrivateFileRetry(const std::string& path, const char* mode);

// Moves (replacing an existing target, copying across file systems) with the
// read-only retry on both paths. True on success of the last attempt.
bool MoveFileRetry(const std::string& from, const std::string& to);

// True when `file` names something that is not a folder.
bool FileExists(const std::string& file);

// Removes `file` (clearing its read-only attribute first). 0 when it is gone
// or was never there, else the negated errno, which is logged.
int RemoveFile(const std::string& file);

// Clears the read-only attribute; false when the path does not exist.
bool ClearReadOnly(const std::string& path);

// Creates a shortcut: here a freedesktop desktop entry written to `link_file`
// (Exec = the quoted target and the arguments as given, Icon, Path, Comment).
// Texts are UTF-16 in the launcher's shape; the last four may be null.
// Returns 0 on success, a failure code (negative, as COM results are) else.
int32_t CreateShellLink(const char16_t* target, const char16_t* link_file, const char16_t* arguments,
                        const char16_t* icon, const char16_t* working_folder, const char16_t* description);
constexpr int32_t kShellLinkFailed = static_cast<int32_t>(0x80004005u);      // E_FAIL
constexpr int32_t kShellLinkInvalidArg = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG

}  // namespace qm::runtime
