// Shared pieces of the network tests: a launcher folder tree in a temporary
// folder with the process log open in it, and reading that log.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/path.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/log.h"

namespace qm::test {

class TempLauncherTree {
 public:
  TempLauncherTree() {
    char tmpl[] = "/tmp/qm_net_XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "out/Release/cache");
    qm_log_pause();
    GetAppFolders().InitFromExecutablePath(FromSystemPath((root_ / "out/Release").string()) + "\\Quillmarsh.exe");
    ok_ = OpenLogFile() == 1;
  }
  ~TempLauncherTree() {
    qm_log_pause();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path cache() const { return root_ / "out/Release/cache"; }
  // The current log file's text.
  std::string LogText() const {
    std::ifstream in(ToSystemPath(LogFilePath(0)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // How many times `needle` occurs in the log.
  int CountInLog(const std::string& needle) const {
    const std::string text = LogText();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path root_;
  bool ok_ = false;
};

}  // namespace qm::test
