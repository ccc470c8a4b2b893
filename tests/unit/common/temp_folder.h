// The temporary folder of every test, benchmark and fuzz target: TMPDIR when
// it names a folder, else /tmp. Nothing of the tests names /tmp itself.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qm::test {

// The temporary folder, without a trailing '/'.
inline std::string TempBase() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty() || !std::filesystem::is_directory(p, ec)) return "/tmp";
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "<temporary folder>/<name>": a template for mkdtemp/mkstemp when `name`
// ends in XXXXXX.
inline std::string TempPath(const std::string& name) { return TempBase() + "/" + name; }

}  // namespace qm::test
