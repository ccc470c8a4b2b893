// Extracting a zip archive held in memory into a folder (minizip).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::natives {

// True when an entry name stays inside the target folder: not empty, not
// absolute ('/' or '\' first, or a drive "X:"), no ".." component ('/' and
// '\' both separate components), no NUL.
bool IsSafeEntryName(std::string_view name);

enum class UnzipStatus {
  kOk,
  kNotZip,      // the reader could not open the bytes
  kBadName,     // an entry would land outside the target folder
  kOpenFailed,  // a destination file could not be opened for writing
  kShortWrite,  // a destination file took fewer bytes than given
  kBadData,     // an entry failed to inflate, its CRC did not match, or it
                // inflated to more or less than its declared size
  kNoSpace,     // the declared sizes add up to more than the free space
};

// Turns an entry's raw name into a path relative to the target (UTF-8, '/'
// separators); utf8 tells whether the archive flagged the name as UTF-8.
using EntryNameDecoder = std::function<std::string(std::string_view raw, bool utf8)>;

// Extracts every entry below target_dir (a UTF-8 system path, made when
// missing). Names ending in '/' or '\' are folders; every other entry is a
// file, empty ones included. All names are checked, and the declared sizes
// summed against the target's free space, before anything is written. Below
// target_dir no link is followed: a link on the way to an entry fails the
// entry, a link at an entry's own path is replaced by the file. An entry
// writes at most its declared size; one whose data fails its CRC or its size
// is removed again. Never writes outside target_dir.
UnzipStatus UnzipToFolder(const std::vector<char>& bytes, const std::string& target_dir,
                          const EntryNameDecoder& decode_name);

}  // namespace qm::natives
