// Small helpers of the hardware subsystem: the root folder the collectors
// read from and file reading under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

// The folder that stands for "/" for every collector. Tests point it at a
// fixture tree; the default is "/". Set it before collecting, never while a
// collection runs.
void SetHardwareRoot(const std::string& root);
const std::string& HardwareRoot();
bool HardwareRootIsSystem();

// root + path, path beginning with '/'.
std::string RootPath(const std::string& path);

// The whole file under the root (empty when unreadable).
bool ReadRootFile(const std::string& path, std::string& out, size_t limit = 1 << 20);
// The first line of a file under the root, trailing blanks removed.
std::string ReadRootLine(const std::string& path);
// Names in a folder under the root, sorted; "." and ".." left out.
std::vector<std::string> ListRootDir(const std::string& path);
bool RootPathExists(const std::string& path);
bool RootIsDir(const std::string& path);

std::vector<std::string> SplitLines(const std::string& text);

}  // namespace qm::hardware
