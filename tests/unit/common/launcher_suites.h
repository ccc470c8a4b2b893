// The part every launcher-driven Lua and page test shares: the resource
// folder given with "qm-resource-folder" (page libraries, fixture, suites
// and the shared suite runner), the start of a test page and the bounded
// wait for the answer file the page writes into the cache.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/common/launcher_process.h"

namespace qm::test {

// The source tree (QM_SOURCE_DIR, else the working folder).
inline std::filesystem::path SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

// Copies the shared suite runner (tests/lua/common/suite_runner.lua) to
// `to`; as_module makes it the loose scan module (a module answers a table).
inline void CopySuiteRunner(const std::filesystem::path& to, bool as_module) {
  std::filesystem::create_directories(to.parent_path());
  std::string text = LauncherRoot::Read((SourceDir() / "tests/lua/common/suite_runner.lua").string());
  if (as_module) text += "\nreturn {}\n";
  std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace qm::test
