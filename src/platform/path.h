// The one translation point between the launcher's paths (GBK texts in the
// Windows shape, either separator) and the system's (UTF-8, '/').
//
// ToSystemPath: GBK -> UTF-8 first (a GBK trail byte can be 0x5C), then every
// '\' becomes '/', then a leading drive "X:" is replaced by the drive's folder
// from the drive table. With `game_folder`, every component that does not
// exist is matched against its parent folder's entries ignoring ASCII case
// (game files are named by their Windows makers in any case). Absolute Linux
// paths keep their shape; relative paths stay relative.
//
// The drive table: by default drive X: is the folder
// $XDG_DATA_HOME/quillmarsh/drives/x (~/.local/share when XDG_DATA_HOME is
// unset); the environment variable QM_DRIVE_ROOT moves that base folder.
// SetDriveFolder overrides single drives (a setting of the start-up).
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

std::string ToSystemPath(std::string_view gbk_path, bool game_folder = false);

// The system path in the launcher's shape: UTF-8 -> GBK, '/' -> '\'; a path
// inside a drive's folder comes back as "X:\...".
std::string FromSystemPath(std::string_view utf8_path);

// Drive table. `letter` is A-Z or a-z; an empty folder restores the default.
void SetDriveFolder(char letter, const std::string& utf8_folder);
// The folder (UTF-8, no trailing '/') that drive `letter` maps to.
std::string DriveFolder(char letter);

}  // namespace qm::platform
