// A launcher layout in a temporary folder for the shell tests: the folder
// record points at <root>/out/Release/, the log and the cache are open there.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "unit/common/temp_folder.h"

inline const std::string& ShellTestRoot() {
  static const std::string root = [] {
    std::string tmpl = qm::test::TempPath("qm-shell-XXXXXX");
    std::string r = mkdtemp(tmpl.data()) ? tmpl : qm::test::TempBase();
    std::filesystem::create_directories(r + "/out/Release/cache");
    qm::runtime::GetAppFolders().InitFromExecutablePath(r + "/out/Release/Quillmarsh.exe");
    qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder());
    return r;
  }();
  return root;
}

// Removes the root once every test has run (not in death-test children,
// which end with _exit).
class ShellTestRootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!std::getenv("QM_KEEP_TEST_ROOT")) std::filesystem::remove_all(ShellTestRoot());
  }
};
inline ::testing::Environment* const g_shell_test_root_cleanup =
    ::testing::AddGlobalTestEnvironment(new ShellTestRootCleanup);

inline std::string ShellTestCache() { return ShellTestRoot() + "/out/Release/cache/"; }

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string ShellTestLog() { return ReadText(ShellTestCache() + "qm_0.log"); }

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}
