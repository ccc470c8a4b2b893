// Path and digest services the patching code takes from the layers below,
// behind one seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::patching {

// GBK text to UTF-8; bytes that do not convert become U+FFFD.
std::string GbkToUtf8Text(std::string_view gbk);
// UTF-8 text to GBK; characters GBK cannot hold become '?'.
std::string Utf8ToGbkText(std::string_view utf8);

// A path text of the scripts (GBK, '\' or '/' separators) as a file-system
// path, through the platform's translation point.
std::string SystemPath(std::string_view gbk_path, bool game_folder = false);

// MD5 of the whole content of an open file, from its start. A file of zero
// bytes has the digest of empty content. False when a read fails.
bool Md5OfFd(int fd, uint8_t digest[16]);

}  // namespace qm::patching
