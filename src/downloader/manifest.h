// The download manifest: the text file the core's "Torrent" option names.
// It carries the list name and total size the installer reads, the torrent
// file to fetch (with its MD5), the web seeds and the game's file list with
// sizes and MD5s. Format: docs/decisions/0072-downloader-manifest.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::downloader {

struct ManifestFile {
  std::string path;  // relative, '/'-separated, UTF-8
  int64_t size = 0;
  std::string md5;  // 32 lower-case hex digits
};

struct Manifest {
  std::string list_name;  // e.g. "/demo-24-05-01-12-00.snail.list"
  int64_t total_size = 0;
  std::string seed_name;  // torrent file, relative to the manifest's folder
  int64_t seed_size = 0;
  std::string seed_md5;
  std::vector<std::string> web_seeds;  // relative to the manifest's folder, or http(s) URLs
  std::vector<std::string> trackers;   // http(s) announce URLs
  std::vector<ManifestFile> files;
};

// Bounds that keep a hostile manifest from taking much memory.
constexpr size_t kManifestMaxBytes = 64u << 20;
constexpr size_t kManifestMaxFiles = 1000000;

// Parses the manifest text. On failure returns false and a message naming
// the line.
bool ParseManifest(std::string_view text, Manifest* out, std::string* error);

// A relative path that stays below its folder: no leading '/', no '\\', no
// empty, "." or ".." component, no NUL or control characters.
bool IsSafeRelativePath(std::string_view path);

// Resolves a manifest reference against the manifest's folder URL (which
// ends in '/'): absolute http(s) URLs stay as they are.
std::string ResolveAgainst(const std::string& folder_url, const std::string& ref);

}  // namespace qm::downloader
