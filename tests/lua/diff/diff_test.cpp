// The diff module on a worker of the real launcher, offscreen, against the
// services double: the suite of tests/lua/diff builds a demo game folder from
// the double's update set, has the spoiled patches refused with the folder
// left as it was, then applies the set. The launcher reaches the double
// through its real "setting.ini" (ServiceHosts, ServiceCAFile).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "services/services_double.h"
#include "unit/common/launcher_suites.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DiffModule, UpdateSetAppliedAndSpoiledPatchesRefusedOverHttps) {
  LauncherRoot root;
  qm::test::ServicesDouble services;
  if (!services.ok()) GTEST_SKIP() << "services double did not start";
  fs::path res, source = qm::test::SourceDir();
  std::string skip = qm::test::MakeResourceFolder(root, &res);
  if (!skip.empty()) GTEST_SKIP() << skip;
  qm::test::CopySuiteRunner(res / "ui/lua/scan.lua", true);
  fs::copy(source / "tests/lua/diff/suites", res / "tests", fs::copy_options::recursive);
  {
    std::ofstream ini(root.root() + "/setting.ini", std::ios::binary);
    ini << "[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nServiceHosts=" << services.address()
        << "\r\nServiceCAFile=" << services.ca_file() << "\r\n";
  }
  root.SetEnv("QM_SERVICE_HOSTS", std::nullopt);
  root.SetEnv("QM_SERVICE_CA_FILE", std::nullopt);
  services.ClearLog();
  pid_t pid = qm::test::StartSuitePage(root, res, "diff_result.json", {{"diff_path", "GATHER_THREAD"}}, 170000ms);
  ASSERT_GT(pid, 0);
  std::string file = root.cache() + "diff_result.json";
  bool done = qm::test::WaitForAnswer(file, 200s);
  qm::test::StopLauncher(root, pid);
  std::string log = root.Log();
  ASSERT_TRUE(done) << "no result from the page\n" << log << root.Err();
  nlohmann::json results = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
  ASSERT_FALSE(results.is_discarded());
  EXPECT_EQ(results.value("diff_path", std::string("missing")), "OK")
      << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);

  // What went over the wire: the release's list once, the refused list
  // twice (two attempts), and the patches from the diff folder.
  int meta = 0, bad = 0, patches = 0;
  for (const auto& q : services.Log()) {
    std::string host = q.value("host", ""), path = q.value("path", "");
    if (host != "cdn.quill-marsh.example" || path.rfind("/VRB/diff/", 0) != 0) continue;
    if (path == "/VRB/diff/meta.24-06-01-12-00")
      ++meta;
    else if (path == "/VRB/diff/meta.bad")
      ++bad;
    else
      ++patches;
  }
  EXPECT_EQ(meta, 1);
  EXPECT_EQ(bad, 2);
  EXPECT_GE(patches, 4);
  EXPECT_NE(log.find("qm_bspatch() failed, md5 mismatched"), std::string::npos);
  EXPECT_NE(log.find("qm_bspatch() failed: "), std::string::npos);
  EXPECT_NE(log.find("can't find diff file:"), std::string::npos);
}

}  // namespace
