// The util and shell script modules on the workers of the real launcher,
// offscreen. A test page runs one Lua suite per worker (tests/lua/scriptmods/
// suites, loose files in the resource folder given with "qm-resource-folder")
// and writes the answers to the cache; the launcher's settings come from a
// real "setting.ini". The launcher is started once for all suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "unit/common/launcher_suites.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSalt[] = "TestSaltOfTheRun1234=";
// The gather line util_text (worker 0) hands to the gather worker (5).
constexpr char kOffWorkerLine[] = "]offworker=1]=====]x]],7\n";

struct LauncherRun {
  LauncherRoot root;
  bool started = false;
  bool done = false;
  bool alive_after = false;
  std::string skip;
  nlohmann::json results;
  std::string log;
  std::string gather;
};

LauncherRun* TheRun() {
  static LauncherRun* run = [] {
    auto* r = new LauncherRun;
    fs::path res, source = qm::test::SourceDir();
    r->skip = qm::test::MakeResourceFolder(r->root, &res);
    if (!r->skip.empty()) return r;
    qm::test::CopySuiteRunner(res / "ui/lua/scan.lua", true);
    fs::copy(source / "tests/lua/scriptmods/suites", res / "tests", fs::copy_options::recursive);
    // The accelerator's stand-in: records its arguments beside itself. The
    // suite renames it to the accelerator's name.
    fs::create_directories(fs::path(r->root.root()) / "tools");
    {
      std::ofstream tool(r->root.root() + "/tools/veloxa_stand_in", std::ios::binary);
      tool << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.args\"\n";
    }
    fs::permissions(r->root.root() + "/tools/veloxa_stand_in", fs::perms::owner_all);
    {
      std::ofstream ini(r->root.root() + "/setting.ini", std::ios::binary);
      ini << "[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nModDataXMLUrl=https://mods.test/list.xml\r\n"
          << "InstalledFromPID=8\r\nGatherReportSalt=" << kSalt << "\r\n";
    }
    pid_t pid = qm::test::StartSuitePage(r->root, res, "scriptmods_result.json",
                                        {{"util_text", "0"}, {"util_files", "1"}, {"util_settings", "2"},
                                         {"util_process", "3"}, {"shell", "4"}, {"gather", "5"},
                                         {"util_system", "1"}, {"net", "0"}},
                                        170000ms);
    r->started = pid > 0;
    if (!r->started) return r;
    std::string file = r->root.cache() + "scriptmods_result.json";
    r->done = qm::test::WaitForAnswer(file, 240s);
    r->alive_after = r->done && kill(pid, 0) == 0 && r->root.WaitExit(pid, 0s) == -1;
    // The suites' answer can come before the gather worker has written the
    // line another worker handed it: the line is waited for, then the
    // launcher is stopped.
    if (r->done) {
      LauncherRoot::WaitFor(
          [&] { return LauncherRoot::Read(r->root.cache() + "gather").find(kOffWorkerLine) != std::string::npos; },
          30s);
    }
    qm::test::StopLauncher(r->root, pid);
    r->results = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
    r->log = r->root.Log();
    r->gather = LauncherRoot::Read(r->root.cache() + "gather");
    return r;
  }();
  return run;
}

void ExpectSuite(const char* name) {
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_TRUE(r->done) << "no result from the page\n" << r->root.Log() << r->root.Err();
  ASSERT_FALSE(r->results.is_discarded());
  ASSERT_TRUE(r->results.contains(name)) << r->results.dump(1);
  EXPECT_EQ(r->results[name].get<std::string>(), "OK") << name;
}

TEST(ScriptModules, UtilText) { ExpectSuite("util_text"); }
TEST(ScriptModules, UtilFiles) { ExpectSuite("util_files"); }
TEST(ScriptModules, UtilSettings) { ExpectSuite("util_settings"); }
TEST(ScriptModules, UtilProcesses) { ExpectSuite("util_process"); }
TEST(ScriptModules, Gather) { ExpectSuite("gather"); }
TEST(ScriptModules, NetModuleOnLoopback) {
  ExpectSuite("net");
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP();
  // The report post to the closed port: the perform's code is the library's
  // "could not connect" (7), the status read's its own success (0), not the
  // HTTP status (there is none).
  EXPECT_NE(r->log.find("[print] codeqm_curl_easy_perform 7\n"), std::string::npos) << r->log;
  EXPECT_NE(r->log.find("[print] codeqm_curl_easy_getinfo 0\n"), std::string::npos) << r->log;
}

TEST(ScriptModules, UtilSystemAndHardware) {
  ExpectSuite("util_system");
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP();
  for (const char* line : {"]:win major:10, build19045\n", "]:SystemEncoding:\n", "]:Get Display Memory: ",
                           "]:Get Physical Memory: ", "]:GetGpuDriverVersion: ", "]:GetGpuDriverDate: ",
                           "]:GetGpuMenufacturer: ", "]:GetGpuDriverDescription: ", "can't find veloxa"}) {
    EXPECT_NE(r->log.find(line), std::string::npos) << line;
  }
}

TEST(ScriptModules, ShellAndTheLauncherSurvivesKillsOfItsOwnFolder) {
  ExpectSuite("shell");
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP();
  EXPECT_TRUE(r->alive_after) << "the launcher ended during the suites\n" << r->root.Err();
}

TEST(ScriptModules, LogShowsOneRetryAndTheDumpButNeverTheSalt) {
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_TRUE(r->done);
  size_t first = r->log.find("util.RetryShellExecute");
  ASSERT_NE(first, std::string::npos) << r->log;
  EXPECT_EQ(r->log.find("util.RetryShellExecute", first + 1), std::string::npos);
  EXPECT_NE(r->log.find("memory = "), std::string::npos);
  EXPECT_EQ(r->log.find(kSalt), std::string::npos);
}

TEST(ScriptModules, GatherLineFromAnotherWorkerIsStampedOnTheGatherWorker) {
  LauncherRun* r = TheRun();
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_TRUE(r->done);
  EXPECT_NE(r->gather.find(kOffWorkerLine), std::string::npos) << r->gather.substr(0, 2000);
  EXPECT_EQ(r->gather.find(kSalt), std::string::npos);
}

}  // namespace
