// Shortcuts as freedesktop desktop entries (".desktop" files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::natives {

struct Shortcut {
  std::string name;               // Name
  std::string target;             // the program (first word of Exec)
  std::vector<std::string> args;  // the rest of Exec
  std::string working_dir;        // Path
  std::string icon;               // Icon
  std::string comment;            // Comment
};

// "x.lnk" (any case) names "x.desktop"; other names stay as they are.
std::string DesktopPathForLink(std::string_view link);

// One Exec argument in double quotes with '"', '`', '$' and '\' escaped and
// '%' doubled (before the value escaping of the key file).
std::string QuoteExecArgument(std::string_view arg);

// The text of a desktop entry of type Application. Every text is UTF-8.
std::string BuildDesktopEntry(const Shortcut& s);

// Reads back the [Desktop Entry] group. False when the text has no such
// group or no Exec key.
bool ParseDesktopEntry(std::string_view text, Shortcut* out);

// Writes the file (through a temporary and a rename, mode 0755) and reads it.
// Both return an errno value, 0 on success.
int WriteDesktopFile(const std::string& path, const Shortcut& s);
int ReadDesktopFile(const std::string& path, Shortcut* out);

// The target (GBK) of the shortcut `link` (GBK; "x.lnk" reads "x.desktop").
// False when the entry cannot be read or names no target.
bool LinkTarget(const std::string& link, std::string& target);

}  // namespace qm::natives
