// Shared pieces of the network tests: a launcher folder tree in a temporary
// folder with the process log open in it, reading that log, and the fixture
// of the suites that talk to the services double.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/exports_net.h"
#include "net/routing.h"
#include "platform/path.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "services/services_double.h"
#include "unit/common/temp_folder.h"

namespace qm::test {

class TempLauncherTree {
 public:
  TempLauncherTree() {
    std::string tmpl = qm::test::TempPath("qm_net_XXXXXX");
    root_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "out/Release/cache");
    qm_log_pause();
    runtime::GetAppFolders().InitFromExecutablePath(platform::FromSystemPath((root_ / "out/Release").string()) +
                                                    "\\Quillmarsh.exe");
    ok_ = runtime::OpenLogFile(runtime::GetAppFolders().CacheFolder()) == 1;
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
    std::ifstream in(platform::ToSystemPath(runtime::LogFilePath(0)), std::ios::binary);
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

// A suite with one services double for all its tests (started with the
// network library set up); before each test its scenarios and request log
// are cleared and the service routing points at it. A suite's own SetUp
// calls this one first and stops on a fatal failure. When the double did not
// start, d_ stays null: gtest still runs TearDown after a failed SetUp, so a
// suite's TearDown checks d_ before it talks to the double.
class ServicesDoubleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qm::net::NetGlobalInit();
    shared_ = new ServicesDouble();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shared_ && shared_->ok()) << "the services double did not start";
    d_ = shared_;
    d_->ClearScenarios();
    d_->ClearLog();
    ASSERT_TRUE(qm::net::SetServiceRouting(d_->address(), d_->ca_file()));
  }

  ServicesDouble* d_ = nullptr;

 private:
  static inline ServicesDouble* shared_ = nullptr;
};

}  // namespace qm::test
