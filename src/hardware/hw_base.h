// Small helpers of the hardware subsystem: the root folder the collectors
// read from, file reading under it, and the links to the runtime's logs,
// gather lines, text conversion and MD5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hw {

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

std::string Trim(const std::string& s);
std::vector<std::string> SplitLines(const std::string& text);

// Log lines (narrow GBK, wide UTF-16) and gather lines.
void HwLog(const std::string& line);
void HwLogWide(const std::u16string& line);
void HwGather(const std::string& line);

// UTF-8 from the system to the GBK of the record, and back.
std::string ToAnsi(const std::string& utf8);
std::u16string Utf8ToUtf16(const std::string& utf8);

// 32 lower-case hex digits of the MD5 digest of bytes.
std::string Md5Hex(const std::string& bytes);

}  // namespace qm::hw
