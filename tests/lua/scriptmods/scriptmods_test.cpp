// The util and shell script modules on the workers of the real launcher,
// offscreen. A test page runs one Lua suite per worker (tests/lua/scriptmods/
// suites, loose files in the resource folder given with "qm-resource-folder")
// and writes the answers to the cache; the launcher's settings come from a
// real "setting.ini". The launcher is started once for all suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lua/common/suite_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSalt[] = "TestSaltOfTheRun1234=";
// The gather line util_text (worker 0) hands to the gather worker (5).
constexpr char kOffWorkerLine[] = "]offworker=1]=====]x]],7\n";

struct LauncherRun : qm::test::SuiteRun {
  bool alive_after = false;
};

qm::test::SuitePlan Plan(LauncherRun& r) {
  qm::test::SuitePlan plan;
  plan.folder = "scriptmods";
  plan.suites = {{"util_text", "0"}, {"util_files", "1"}, {"util_settings", "2"}, {"util_process", "3"},
                 {"shell", "4"},     {"gather", "5"},     {"util_system", "1"},   {"net", "0"}};
  plan.each = 170000ms;
  plan.bound = 240s;
  plan.prepare = [&r](const fs::path&) {
    // The accelerator's stand-in: records its arguments beside itself. The
    // suite renames it to the accelerator's name.
    fs::create_directories(fs::path(r.root.root()) / "tools");
    {
      std::ofstream tool(r.root.root() + "/tools/veloxa_stand_in", std::ios::binary);
      tool << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.args\"\n";
    }
    fs::permissions(r.root.root() + "/tools/veloxa_stand_in", fs::perms::owner_all);
    std::ofstream ini(r.root.root() + "/setting.ini", std::ios::binary);
    ini << "[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nModDataXMLUrl=https://mods.test/list.xml\r\n"
        << "InstalledFromPID=8\r\nGatherReportSalt=" << kSalt << "\r\n";
    return std::string();
  };
  plan.before_stop = [&r](pid_t pid) {
    r.alive_after = r.done && kill(pid, 0) == 0 && r.root.WaitExit(pid, 0s) == -1;
    // The suites' answer can come before the gather worker has written the
    // line another worker handed it: the line is waited for, then the
    // launcher is stopped.
    if (r.done) {
      LauncherRoot::WaitFor(
          [&] { return LauncherRoot::Read(r.root.cache() + "gather").find(kOffWorkerLine) != std::string::npos; }, 30s);
    }
  };
  return plan;
}

LauncherRun* TheRun() { return qm::test::RunOnce(Plan); }

TEST(ScriptModules, UtilText) { qm::test::ExpectSuite(TheRun(), "util_text"); }
TEST(ScriptModules, UtilFiles) { qm::test::ExpectSuite(TheRun(), "util_files"); }
TEST(ScriptModules, UtilSettings) { qm::test::ExpectSuite(TheRun(), "util_settings"); }
TEST(ScriptModules, UtilProcesses) { qm::test::ExpectSuite(TheRun(), "util_process"); }
TEST(ScriptModules, Gather) { qm::test::ExpectSuite(TheRun(), "gather"); }
TEST(ScriptModules, NetModuleOnLoopback) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net");
  // The report post to the closed port: the perform's code is the library's
  // "could not connect" (7), the status read's its own success (0), not the
  // HTTP status (there is none).
  EXPECT_NE(r->log.find("[print] codeqm_curl_easy_perform 7\n"), std::string::npos) << r->log;
  EXPECT_NE(r->log.find("[print] codeqm_curl_easy_getinfo 0\n"), std::string::npos) << r->log;
}

TEST(ScriptModules, UtilSystemAndHardware) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "util_system");
  for (const char* line : {"]:win major:10, build19045\n", "]:SystemEncoding:\n", "]:Get Display Memory: ",
                           "]:Get Physical Memory: ", "]:GetGpuDriverVersion: ", "]:GetGpuDriverDate: ",
                           "]:GetGpuMenufacturer: ", "]:GetGpuDriverDescription: ", "can't find veloxa"}) {
    EXPECT_NE(r->log.find(line), std::string::npos) << line;
  }
}

TEST(ScriptModules, ShellAndTheLauncherSurvivesKillsOfItsOwnFolder) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "shell");
  EXPECT_TRUE(r->alive_after) << "the launcher ended during the suites\n" << r->root.Err();
}

TEST(ScriptModules, LogShowsOneRetryAndTheDumpButNeverTheSalt) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  size_t first = r->log.find("util.RetryShellExecute");
  ASSERT_NE(first, std::string::npos) << r->log;
  EXPECT_EQ(r->log.find("util.RetryShellExecute", first + 1), std::string::npos);
  EXPECT_NE(r->log.find("memory = "), std::string::npos);
  EXPECT_EQ(r->log.find(kSalt), std::string::npos);
}

TEST(ScriptModules, GatherLineFromAnotherWorkerIsStampedOnTheGatherWorker) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  EXPECT_NE(r->gather.find(kOffWorkerLine), std::string::npos) << r->gather.substr(0, 2000);
  EXPECT_EQ(r->gather.find(kSalt), std::string::npos);
}

}  // namespace
