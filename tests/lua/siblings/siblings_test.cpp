// The sibling game modules (zq, bq, zy, zqm, kup) on the workers of the real
// launcher, offscreen. The test builds sibling homes with Chinese (GBK-held)
// names on a drive of the launcher, names them on the launcher's command
// line (one names a folder that moved away, one the parent of the game's
// folder), puts the companion game's seeds and a server list on the
// services double, and carries the game program doubles under the names
// the modules check and start. A page runs the Lua suites of
// tests/lua/siblings and the test then reads what the doubles recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lua/common/suite_run.h"
#include "services/services_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::Argv;
using qm::test::DoubleCalls;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void Program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  fs::copy_file(QM_GAME_DOUBLE, p, fs::copy_options::overwrite_existing);
}

struct SiblingRun : qm::test::SuiteRun {
  std::unique_ptr<qm::test::ServicesDouble> services;
  fs::path drive;
  std::vector<std::string> seeds_asked;
  std::vector<std::string> lists_asked;  // host + path + "?" + query
};

qm::test::SuitePlan Plan(SiblingRun& r) {
  qm::test::SuitePlan plan;
  plan.folder = "siblings";
  plan.suites = {{"siblings_home", "0"}, {"siblings_flows", "2"}};
  plan.each = 200000ms;
  plan.bound = 240s;
  plan.extra = {"--zq-home-dir=D:\\Games\\新松烟旧梦", "--bq-home-dir=D:\\Games\\碧城遗卷",
                "--zy-home-dir=D:\\Old\\星河回响", "--zqm-home-dir=D:\\Games\\Mobile",
                "--wq-home-dir=D:\\Games\\遇见雾川行 Home"};
  plan.ascii_answers = true;
  plan.prepare = [&r](const fs::path&) -> std::string {
    r.services = std::make_unique<qm::test::ServicesDouble>(r.root.root() + "/services");
    if (!r.services->ok()) {
      r.services.reset();
      return "services double did not start";
    }
    fs::path files = fs::path(r.services->state_dir()) / "files";
    Write(files / "wq/wqwcx_data.xml", "<seed>\n<Version value=\"20-08-01-00-00\"/>\n</seed>\n");
    Write(files / "wq/avg_editor_data.xml", "<seed>\n<Version value=\"20-02-02-00-00\"/>\n</seed>\n");
    Write(files / "bq/serverlist.txt",
          "a;b;c;;;127.0.0.1:7001;2;North;g1;11;0;1\r\n\r\n"
          "a;b;c;;;127.0.0.1:7002;1;South;g1;12;1;0\n");

    r.drive = fs::path(r.root.root()) / "drives/d";
    fs::path games = r.drive / "Games";
    // zq, installed: both programs, its version, an in-house list address.
    fs::path zq = games / "新松烟旧梦";
    Program(zq / "program/bin/Release/QuorvRunner.exe");
    Program(zq / "Launcher.exe");
    Write(zq / "version.txt", "24-01-31-10-00\r\n");
    Write(zq / "launcher.ini", "[URL]\r\nNewSvrListFileURL=http://192.168.3.4/serverlist.txt\r\n");
    Write(zq / "program/setting.ini", "[Login]\r\nQRLogin=0\r\n");
    // A second zq copy, to move to.
    fs::path zq2 = games / "zq2";
    Program(zq2 / "program/bin/Release/QuorvRunner.exe");
    Program(zq2 / "Launcher.exe");
    Write(zq2 / "version.txt", "bad\r\n");
    // bq: its updater only.
    Program(games / "碧城遗卷/program/bin/Release/vj_patcher.exe");
    Write(games / "碧城遗卷/version.txt", "23-05-06-07-08 tail");
    // zy moved away from the folder the command line names.
    Write(games / "星河回响/Binaries/Win32/StarEcho.exe", "");
    Write(games / "星河回响/version.txt", "build 03-04-05-06-07\n");
    Write(games / "星河回响/release.ini", "[URL]\nTorrentUrl=http://127.0.0.1:1/inner.data\n");
    Write(games / "星河回响/launch.config", "-fromfile -x\r\nsecond line\r\n");
    // zqm named by the parent of its game folder.
    Program(games / "Mobile/松烟旧梦手游/zqgm.exe");
    Write(games / "Mobile/松烟旧梦手游/version.txt", "3.2.1\r\n");
    // kup: the game, its editor's version, the home's repair tool and the
    // library older installs left.
    fs::path wq = games / "遇见雾川行 Home";
    Program(wq / "wqwcx.exe");
    Program(wq / "program/bin/Release64/ClientRepair.exe");
    Write(wq / "version.txt", "20-01-01-00-00\n");
    Write(wq / "AVGEditor/version.txt", "20-02-02-00-00\n");
    Write(wq / "dlsdk_shared.dll", "old");

    std::ofstream ini(r.root.root() + "/setting.ini", std::ios::binary);
    ini << "[Global]\r\nIsInInner=0\r\nServiceHosts=" << r.services->address()
        << "\r\nServiceCAFile=" << r.services->ca_file() << "\r\n";
    return {};
  };
  plan.after_stop = [&r] {
    for (const auto& q : r.services->Log()) {
      std::string path = q.value("path", "");
      if (path.rfind("/wq/", 0) == 0) r.seeds_asked.push_back(path);
      if (path == "/zq/serverlist.txt" || path == "/bq/serverlist.txt")
        r.lists_asked.push_back(q.value("host", "") + path + "?" + q.value("query", ""));
    }
    r.services.reset();
  };
  return plan;
}

SiblingRun* TheRun() { return qm::test::RunOnce(Plan); }

TEST(SiblingModules, HomesVersionsInHouseFlagsSettingsAndServerLists) {
  qm::test::ExpectSuite(TheRun(), "siblings_home");
}
TEST(SiblingModules, CompanionInstallUpdateAndTheRunningLauncher) { qm::test::ExpectSuite(TheRun(), "siblings_flows"); }

// The public server lists of zq and bq are asked with a random query on
// every mirror tried: bq's first mirror answers, zq's copy tries all three.
TEST(SiblingModules, PublicServerListsCarryARandomQuery) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  const std::regex random(R"(.*\?rand=[a-z]{9})");
  size_t zq = 0, bq = 0;
  for (const std::string& asked : r->lists_asked) {
    EXPECT_TRUE(std::regex_match(asked, random)) << asked;
    (asked.find("/zq/") != std::string::npos ? zq : bq) += 1;
  }
  EXPECT_GE(bq, 1u);
  EXPECT_GE(zq, 3u) << r->log;
}

TEST(SiblingModules, HomesOwnRepairToolInstallsWithEachValueAsOneArgument) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  fs::path tool = r->drive / "Games/遇见雾川行 Home/program/bin/Release64/ClientRepair.exe";
  auto calls = DoubleCalls(tool);
  ASSERT_EQ(calls.size(), 2u) << r->log;
  auto tail = [](const nlohmann::json& call) {
    auto a = Argv(call);
    return std::vector<std::string>(a.begin() + 1, a.end());
  };
  const std::string base = "https://cdn.quill-marsh.example/wq/";
  EXPECT_EQ(tail(calls[0]),
            (std::vector<std::string>{"-dlchannel", "cdn", "-target-dir", "D:\\Games\\遇见雾川行 Home", "-seed-url",
                                      base + "wqwcx_data.xml", "-vrb-product", "14", "usenewdl"}));
  // The editor's update: its own seed, the game's product id.
  EXPECT_EQ(tail(calls[1]),
            (std::vector<std::string>{"-dlchannel", "xunlei", "-target-dir", "D:\\Games\\遇见雾川行 Home", "-seed-url",
                                      base + "avg_editor_data.xml", "-vrb-product", "14", "usenewdl"}));
  // An update to a version after the SDK change removed the old library.
  EXPECT_FALSE(fs::exists(r->drive / "Games/遇见雾川行 Home/dlsdk_shared.dll"));
  // The downloaded tool was refused: nothing fetched from the patch host, the
  // reason gathered.
  EXPECT_NE(r->gather.find("GetPatcherFail=NoSignedList"), std::string::npos) << r->gather;
  EXPECT_NE(r->log.find("no signed list"), std::string::npos);
  EXPECT_FALSE(r->seeds_asked.empty());
  for (const std::string& p : r->seeds_asked) EXPECT_EQ(p.find("patcher"), std::string::npos) << p;
}

TEST(SiblingModules, TheZqLauncherStartWasRecordedByItsDouble) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  auto launcher = DoubleCalls(r->drive / "Games/新松烟旧梦/Launcher.exe");
  ASSERT_EQ(launcher.size(), 1u);
  EXPECT_EQ(Argv(launcher[0]).size(), 1u);
  EXPECT_EQ(launcher[0]["cwd"].get<std::string>(), (r->drive / "Games/新松烟旧梦").string());
}

}  // namespace
