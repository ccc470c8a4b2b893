// Temporary folders and whole-file reads and writes, for every test.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the owner goes (folders a test made read-only included).
class TempDir {
 public:
  explicit TempDir(const char* prefix = "qm-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // System (UTF-8) path, as text and as a path.
  const std::string& path() const { return path_; }
  std::filesystem::path dir() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // The same folder in the launcher's shape, with a trailing backslash.
  std::string gbk() const { return platform::FromSystemPath(path_) + "\\"; }

 private:
  std::string path_;
};

// Writes the whole file (its folders made first), replacing what was there.
inline void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  WriteFile(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline void WriteFile(const std::filesystem::path& p, std::initializer_list<uint8_t> bytes) {
  WriteFile(p, std::vector<uint8_t>(bytes));
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qm::test
