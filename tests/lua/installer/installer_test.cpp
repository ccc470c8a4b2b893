// The installer module on the workers of the real launcher, offscreen,
// against the services double: a test page runs the Lua suites of
// tests/lua/installer (install, repair and uninstall on the P2P worker, a
// cancel on the main worker). The launcher reaches the double through its
// real "setting.ini" (ServiceHosts, ServiceCAFile); the downloader core it
// starts gets that routing from the launcher, not from an inherited
// environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "services/services_double.h"
#include "unit/common/launcher_suites.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct InstallerRun {
  LauncherRoot root;
  qm::test::ServicesDouble services;
  bool done = false;
  std::string skip;
  nlohmann::json results;
  nlohmann::json requests;
  std::string log;
};

InstallerRun* TheRun() {
  static InstallerRun* run = [] {
    auto* r = new InstallerRun;
    if (!r->services.ok()) {
      r->skip = "services double did not start";
      return r;
    }
    fs::path res, source = qm::test::SourceDir();
    r->skip = qm::test::MakeResourceFolder(r->root, &res);
    if (!r->skip.empty()) return r;
    qm::test::CopySuiteRunner(res / "ui/lua/scan.lua", true);
    fs::copy(source / "tests/lua/installer/suites", res / "tests", fs::copy_options::recursive);
    {
      std::ofstream ini(r->root.root() + "/setting.ini", std::ios::binary);
      ini << "[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nServiceHosts=" << r->services.address()
          << "\r\nServiceCAFile=" << r->services.ca_file() << "\r\n";
    }
    // Only the settings route the services; the core listens on loopback.
    r->root.SetEnv("QM_SERVICE_HOSTS", std::nullopt);
    r->root.SetEnv("QM_SERVICE_CA_FILE", std::nullopt);
    r->root.SetEnv("QM_DOWNLOADER_LISTEN", "127.0.0.1:0");
    r->services.ClearLog();
    pid_t pid = qm::test::StartSuitePage(r->root, res, "installer_result.json",
                                        {{"installer_install", "P2P_THREAD"}, {"installer_cancel", "MAIN_THREAD"},
                                         {"installer_after", "P2P_THREAD"}, {"installer_case", "P2P_THREAD"}},
                                        170000ms);
    if (pid <= 0) return r;
    std::string file = r->root.cache() + "installer_result.json";
    r->done = qm::test::WaitForAnswer(file, 280s);
    qm::test::StopLauncher(r->root, pid);
    r->results = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
    r->requests = r->services.Log();
    r->services.Stop();  // the run outlives the test body: the double must not
    r->log = r->root.Log();
    return r;
  }();
  return run;
}

void ExpectSuite(const char* name) {
  InstallerRun* r = TheRun();
  ASSERT_TRUE(r->results.contains(name)) << r->results.dump(1);
  EXPECT_EQ(r->results[name].get<std::string>(), "OK") << name << "\n" << r->log.substr(r->log.size() > 6000 ? r->log.size() - 6000 : 0);
}

// One launcher run for all of it (each test of this program runs in a
// process of its own).
TEST(Installer, InstallRepairUninstallAndCancelThroughTheDoubleOverHttps) {
  InstallerRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_TRUE(r->done) << "no result from the page\n" << r->root.Log() << r->root.Err();
  ASSERT_FALSE(r->results.is_discarded());
  // Install, repair and uninstall on the P2P worker; the cancel on the main
  // worker (the user's files survive); after it no core runs; folders that
  // differ only in case are never taken for each other.
  for (const char* suite : {"installer_install", "installer_cancel", "installer_after", "installer_case"}) {
    SCOPED_TRACE(suite);
    ExpectSuite(suite);
  }
  bool manifest = false, torrent = false, seed = false, tracker = false;
  for (const auto& q : r->requests) {
    std::string host = q.value("host", ""), path = q.value("path", "");
    int status = q["status"].is_number() ? q["status"].get<int>() : 0;
    if (host == "p2p.quill-marsh.example" && path == "/wcx-client.torrent" && status == 200) manifest = true;
    if (host == "p2p.quill-marsh.example" && path == "/ku.torrent" && status == 200) torrent = true;
    if (path.rfind("/seed/ku/", 0) == 0 && (status == 200 || status == 206)) seed = true;
    if (path == "/announce" && status == 200) tracker = true;
  }
  EXPECT_TRUE(manifest);
  EXPECT_TRUE(torrent);
  EXPECT_TRUE(seed);
  EXPECT_TRUE(tracker);
  EXPECT_NE(r->log.find("failed in installer.ZyStart(): qm_r2uvadirod_get_increase_quota_name_privilege"),
            std::string::npos);
}

}  // namespace
