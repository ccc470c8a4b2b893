// The scripts' file and folder operations over GBK paths in the launcher's
// shape: folder copies, moves and removals (shell file-operation codes,
// logged), the trash, file digests, zip archives, shortcuts and the channel
// file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::natives {

// Copies a file or folder tree (see CopyTree); the result is logged.
int CopyFolder(const std::string& from, const std::string& to);
// Moves a file or folder tree (see MoveTree); a protected folder is refused.
int MoveFolder(const std::string& from, const std::string& to);
// Removes a folder tree. A root or protected folder is refused; a folder that
// is not there counts as removed (0, not logged).
int RemoveFolder(const std::string& dir);
// Sends a file or folder to the trash; a protected folder is refused.
int RecycleFile(const std::string& file);

// The MD5 digest of a regular file into `digest` (16 bytes); false when the
// file cannot be opened or nothing could be read from it.
bool FileMd5(const std::string& file, uint8_t* digest);

// Unpacks the zip archive `file` into the folder `dir`; 0, or -1 with the
// reason as a gather line ("UnzipFail=...").
int32_t UnzipFile(const std::string& file, const std::string& dir);

// Writes a shortcut to `target` at `link` (a desktop entry beside where the
// link would be): 0, or a COM result built from the system error. `icon` and
// `working_dir` count when not empty.
int32_t MakeShortcut(const std::string& target, const std::string& link, const std::optional<std::string>& args,
                     const std::string& icon, const std::string& working_dir, const std::optional<std::string>& desc);

// The channel value kept in a channel file; 0 when the file cannot be read
// or holds no valid value (logged).
int32_t ReadChannelValue(const std::string& file);

}  // namespace qm::natives
