// Copying, moving and removing folder trees with a walk of our own. Links
// are never followed: a link inside a tree is copied, moved or removed as a
// link, so nothing outside the tree is read, changed or deleted.
//
// Results are the shell file-operation codes the scripts know: 0 success,
// otherwise a system error code (natives/system_errors.h: 2 source missing,
// 5 no permission or a protected folder, 183 a file stands where a folder
// must go...) or one of the shell's own codes (FolderOpError).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::natives {

enum FolderOpError : int {
  kOpOk = 0,
  kOpSameFile = 0x71,     // source and target are the same
  kOpDestSubtree = 0x76,  // target lies inside the source folder
  kOpUnknown = 0x402,
};

// Shell-style copy of one file or folder: when `to` is an existing folder the
// source lands inside it under its own name, otherwise it becomes `to`
// (missing parent folders are made). Existing files are overwritten, existing
// folders merged.
int CopyTree(const std::string& from, const std::string& to);

// Same placement rule as CopyTree; a rename when possible, else copy and
// remove the source.
int MoveTree(const std::string& from, const std::string& to);

// Removes the file, link or folder with all its content. A link is removed,
// never what it points to. 0 also when nothing is there.
int RemoveTree(const std::string& path);

// Folders that destructive operations refuse: the file-system root, the home
// folder and every folder that contains it, and the given extra roots (the
// drive table's folders) with the folders that contain them.
bool IsProtectedFolder(const std::string& path, const std::vector<std::string>& extra_roots);

// Sends a file or folder to the freedesktop trash of the user
// ($XDG_DATA_HOME/Trash, default ~/.local/share/Trash): the item goes to
// "files/" under a free name, its record to "info/<name>.trashinfo".
int MoveToTrash(const std::string& path);

// errno as a result of the operations above (the shell's "unknown" code for
// a value without a system error of its own).
int FolderOpErrorFromErrno(int err);

}  // namespace qm::natives
