// File, folder, path and small process primitives shared by the native
// layer. Paths are GBK texts in the Windows shape (either separator); they
// reach the system through ToSystemPath. Files the launcher writes for itself
// are retried once after their read-only attribute has been cleared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// A folder of the user alone (the cache folder): made 0700 when missing; an
// existing folder of this user is set to 0700 (a link is left alone). False
// when it is not a folder afterwards.
bool MakePrivateFolder(const std::string& folder);

// Moves (replacing an existing target, copying across file systems) with the
// read-only retry on both paths. True on success of the last attempt.
bool MoveFileRetry(const std::string& from, const std::string& to);

// Clears the read-only attribute; false when the path does not exist.
bool ClearReadOnly(const std::string& path);

std::string ToBackslashes(const std::string& path);
std::string StripTrailingBackslash(const std::string& path);
std::string EnsureTrailingBackslash(const std::string& path);
std::string ParentFolder(const std::string& path);

// Appends every file below `folder`, depth first, at most ten levels when the
// first call passes depth 0. False when the folder cannot be listed.
bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files, int depth);

// Splits at every delimiter; a final delimiter gives no empty last part, an
// empty text no parts.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// The address + "?" + ten random lower-case letters.
std::string AppendRandomQuery(const std::string& address);

// Top-left corner that centres a width x height window on the primary screen.
void CenterOnScreen(int* x, int* y, int width, int height);

// The executable's path as UTF-16 in the launcher's shape (at most 260 units).
std::u16string GetModulePathW();

// Whether a running process has exactly this executable file name.
bool IsProcessRunning(const std::u16string& exe_name);

// Sums of the received and sent octet counters of the network interfaces
// (loopback left out), times 8, in wrapping 32-bit arithmetic.
bool GetStatisticOfSysNetworkFlow(uint32_t* received, uint32_t* sent);

// Creates a shortcut: here a freedesktop desktop entry written to `link_file`
// (Exec = the quoted target and the arguments as given, Icon, Path, Comment).
// Texts are UTF-16 in the launcher's shape; the last four may be null.
// Returns 0 on success, a failure code (negative, as COM results are) else.
int32_t CreateShellLink(const char16_t* target, const char16_t* link_file, const char16_t* arguments,
                        const char16_t* icon, const char16_t* working_folder, const char16_t* description);
constexpr int32_t kShellLinkFailed = static_cast<int32_t>(0x80004005u);     // E_FAIL
constexpr int32_t kShellLinkInvalidArg = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG

// Logs "SHFileOperationA() returns %d" for a non-zero result.
void LogShFileOperationResult(int result);

// The calling thread's random generator (0 to 32767, as rand() gives);
// qm_srand seeds it.
int ThreadRand();
void ThreadSrand(unsigned seed);
