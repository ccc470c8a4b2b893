// Removal of oversized files from the graphics driver's shader cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

// Files larger than this are removed.
inline constexpr int64_t kLargeCacheFile = 3221225472LL;

// The driver's per-user shader cache: $XDG_CACHE_HOME/nvidia/GLCache, or
// ~/.cache/nvidia/GLCache; empty when neither base folder is known.
std::string GetDxCacheFolder();

// Appends the path of every file larger than kLargeCacheFile below `folder`,
// relative to it ("a/b/file"); symbolic links are neither followed nor listed.
void FindLargeFiles(const std::string& folder, std::vector<std::string>& list);

// Removes `relative` below `folder` when it still is a large regular file
// reached without following a link; logs the outcome.
bool DeleteLargeFile(const std::string& folder, const std::string& relative);

// The whole cleanup on the cache folder.
void ClearDxCacheFolder();

}  // namespace qm::hardware
