// The installer module on the workers of the real launcher, offscreen,
// against the services double: a test page runs the Lua suites of
// tests/lua/installer (install, repair and uninstall on the P2P worker, a
// cancel on the main worker). The launcher reaches the double through its
// real "setting.ini" (ServiceHosts, ServiceCAFile); the downloader core it
// starts gets that routing from the launcher, not from an inherited
// environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "lua/common/suite_run.h"
#include "services/services_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct InstallerRun : qm::test::SuiteRun {
  qm::test::ServicesDouble services;
  nlohmann::json requests;
};

qm::test::SuitePlan Plan(InstallerRun& r) {
  qm::test::SuitePlan plan;
  plan.folder = "installer";
  plan.suites = {{"installer_install", "P2P_THREAD"},
                 {"installer_cancel", "MAIN_THREAD"},
                 {"installer_after", "P2P_THREAD"},
                 {"installer_case", "P2P_THREAD"}};
  plan.each = 170000ms;
  plan.bound = 280s;
  plan.prepare = [&r](const fs::path&) -> std::string {
    if (!r.services.ok()) return "services double did not start";
    {
      std::ofstream ini(r.root.root() + "/setting.ini", std::ios::binary);
      ini << "[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nServiceHosts=" << r.services.address()
          << "\r\nServiceCAFile=" << r.services.ca_file() << "\r\n";
    }
    // Only the settings route the services; the core listens on loopback.
    r.root.SetEnv("QM_SERVICE_HOSTS", std::nullopt);
    r.root.SetEnv("QM_SERVICE_CA_FILE", std::nullopt);
    r.root.SetEnv("QM_DOWNLOADER_LISTEN", "127.0.0.1:0");
    r.services.ClearLog();
    return {};
  };
  plan.after_stop = [&r] {
    r.requests = r.services.Log();
    r.services.Stop();  // the run outlives the test body: the double must not
  };
  return plan;
}

InstallerRun* TheRun() { return qm::test::RunOnce(Plan); }

// One launcher run for all of it (each test of this program runs in a
// process of its own).
TEST(Installer, InstallRepairUninstallAndCancelThroughTheDoubleOverHttps) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  // Install, repair and uninstall on the P2P worker; the cancel on the main
  // worker (the user's files survive); after it no core runs; folders that
  // differ only in case are never taken for each other.
  for (const char* suite : {"installer_install", "installer_cancel", "installer_after", "installer_case"}) {
    SCOPED_TRACE(suite);
    qm::test::ExpectSuite(r, suite);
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
