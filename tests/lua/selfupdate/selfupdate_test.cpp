// The launcher updates itself from the services double: a signed new build
// replaces the launcher's files and the updater stand-in starts it again; a
// wrong signature, a wrong digest, a truncated package and an updater killed
// in the middle of the replacement each leave the old launcher in place and
// starting, with the reason in its log. Each case runs in a root folder and
// a double state of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/codepage.h"
#include "services/services_double.h"
#include "unit/common/launcher_suites.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kNewVersion[] = "2.0.81720";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Alive and not a zombie.
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::string stat = LauncherRoot::Read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path res;
    std::string skip = qm::test::MakeResourceFolder(root_, &res);
    if (!skip.empty()) GTEST_SKIP() << skip;
    root_path_ = root_.root();
    fs::copy(qm::test::SourceDir() / "tests/pages/selfupdate/fixture", res, fs::copy_options::recursive);
    res_ = res.string();
    WriteFile(root_path_ / "out/Release/release_note.txt", "old\n");
    // The new build: the same program, a changed file and a new one.
    fs::path tree = root_path_ / "newtree";
    fs::create_directories(tree / "out/Release");
    fs::copy_file(root_.exe(), tree / "out/Release/Quillmarsh.exe");
    WriteFile(tree / "out/Release/release_note.txt", "new\n");
    WriteFile(tree / "out/Release/selfupdate_marker.txt", std::string(kNewVersion) + "\n");
    tree_ = tree.string();
    double_ = std::make_unique<qm::test::ServicesDouble>((root_path_ / "services-state").string());
    ASSERT_TRUE(double_->ok()) << "services double did not start";
  }

  // Publishes the new build on the double and writes setting.ini for it.
  void Publish(const std::string& spoil = "", const std::string& version = kNewVersion,
               const std::string& cef = "3.1650.1564", const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json spec = {{"version", version},
                           {"cef", cef},
                           {"tree", tree_},
                           {"updater", (qm::test::SourceDir() / "tests/services/updater_double.py").string()}};
    if (!spoil.empty()) spec["break"] = spoil;
    spec.update(extra);
    auto answer = nlohmann::json::parse(double_->Control("POST", "/_selfupdate", spec.dump()), nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("public_key")) << answer.dump();
    WriteFile(root_path_ / "setting.ini", "[Global]\r\nIsInInner=0\r\nServiceHosts=" + double_->address() +
                                              "\r\nServiceCAFile=" + double_->ca_file() + "\r\nUpdatePublicKey=" +
                                              answer["public_key"].get<std::string>() + "\r\n");
  }

  pid_t StartLauncher(bool apply, const std::string& name = "launcher") {
    return root_.Start(
        {"--qm-resource-folder=" + res_,
         std::string("--url=http://quill-marsh/ui/html/selfupdate_test.html") + (apply ? "" : "?check=1")},
        name);
  }

  std::string Result() { return LauncherRoot::Read(root_.cache() + "selfupdate_result.txt"); }
  bool WaitResult() {
    return LauncherRoot::WaitFor([&] { return !Result().empty(); }, 120s);
  }
  std::string UpdaterLog() { return LauncherRoot::Read(root_.cache() + "pre-update/updater_double.log"); }
  std::string Note() { return LauncherRoot::Read(root_path_.string() + "/out/Release/release_note.txt"); }
  bool Marker() { return fs::exists(root_path_ / "out/Release/selfupdate_marker.txt"); }

  void ExpectOldLauncherInPlace() {
    EXPECT_EQ(Note(), "old\n");
    EXPECT_FALSE(Marker());
    EXPECT_FALSE(fs::exists(root_path_ / "update.journal"));
    EXPECT_EQ(fs::file_size(root_.exe()), fs::file_size(LauncherRoot::LauncherPath()));
  }

  void Stop(pid_t pid) { qm::test::StopLauncher(root_, pid); }

  LauncherRoot root_;
  fs::path root_path_;
  std::string res_, tree_;
  std::unique_ptr<qm::test::ServicesDouble> double_;
};

TEST_F(SelfUpdate, SignedNewBuildReplacesTheLauncherAndStartsIt) {
  Publish();
  pid_t pid = StartLauncher(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
  EXPECT_EQ(Result(), "true\n");
  int status = root_.WaitExit(pid, 60s);
  ASSERT_NE(status, -1) << "the launcher did not quit for the update\n" << root_.Log();
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(UpdaterLog(), "restarted "); }, 90s))
      << UpdaterLog() << root_.Log();
  std::string ulog = UpdaterLog();
  pid_t restarted = std::atoi(ulog.substr(ulog.find("restarted ") + 10).c_str());
  // The updater got the three texts of the hand-over.
  std::string program = root_path_.string() + "/out/Release/";
  for (char& c : program)
    if (c == '/') c = '\\';
  EXPECT_TRUE(Contains(ulog, "args " + program + "Quillmarsh.exe|")) << ulog;
  EXPECT_TRUE(Contains(ulog, "cache\\update\\*|" + program + "..\\..\n")) << ulog;
  EXPECT_EQ(Note(), "new\n");
  EXPECT_TRUE(Marker());
  EXPECT_FALSE(fs::exists(root_path_ / "update.journal"));
  EXPECT_FALSE(fs::exists(root_path_ / "out/Release/Quillmarsh.exe.qmold"));
  // The new launcher runs from the root.
  bool second_start = LauncherRoot::WaitFor([&] { return Count(root_.Log(), "main revision is") >= 2; }, 90s);
  bool running = Running(restarted);
  if (restarted > 0) kill(restarted, SIGINT);
  LauncherRoot::WaitFor([&] { return !Running(restarted); }, 30s);
  EXPECT_TRUE(second_start) << root_.Log();
  EXPECT_TRUE(running);
  // The list was asked for once per check, its timestamp set once.
  size_t lists = 0;
  for (const auto& r : double_->Log()) {
    if (r.value("path", "") != "/file.ku.list") continue;
    ++lists;
    std::string q = r.value("query", "");
    EXPECT_EQ(Count(q, "timestamp="), 1u) << q;
    EXPECT_EQ(Count(q, "?"), 0u) << q;
    EXPECT_TRUE(Contains(q, "rand=")) << q;
  }
  EXPECT_GE(lists, 1u);
  EXPECT_TRUE(Contains(root_.Log(), "update required for main.zip 2.0.81719(local) vs 2.0.81720(remote)"));

  // The new build's program reports the old version (the same program was
  // published): the next check still sees 2.0.81720 on the list, finds its
  // files installed and applies nothing, on this start and the one after.
  for (const char* name : {"after-update", "after-update-2"}) {
    SCOPED_TRACE(name);
    fs::remove(root_.cache() + "selfupdate_result.txt");
    pid_t again = StartLauncher(true, name);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err(name);
    EXPECT_EQ(Result(), "false\nnil");
    EXPECT_TRUE(Running(again)) << "the launcher quit for an update it had applied";
    Stop(again);
  }
  EXPECT_GE(Count(root_.Log(), "update 2.0.81720 3.1650.1564 was applied already, not again"), 2u) << root_.Log();
  EXPECT_EQ(Count(UpdaterLog(), "restarted "), 1u) << UpdaterLog();
  EXPECT_EQ(Note(), "new\n");
}

// The packages kept in "pre-update" from an earlier check are used again
// when their digests are the listed ones: a second check fetches neither the
// main package nor the updater; a kept package that was damaged is fetched
// again.
TEST_F(SelfUpdate, KeptPackagesWithTheListedDigestsAreNotFetchedAgain) {
  Publish();
  auto fetched = [&](const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : double_->Log()) n += r.value("path", "").rfind(prefix, 0) == 0;
    return n;
  };
  const std::string main = root_.cache() + "pre-update/main.zip." + kNewVersion;
  struct Case {
    const char* what;
    bool spoil;
    size_t packages, updaters;
  };
  const Case cases[] = {{"first check", false, 1, 1}, {"second check", false, 0, 0}, {"damaged package", true, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.cache() + "selfupdate_result.txt");
    double_->ClearLog();
    if (c.spoil) WriteFile(main, "damaged");
    pid_t pid = StartLauncher(false, std::string("check-") + (c.spoil ? "spoilt" : std::to_string(c.packages)));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
    EXPECT_EQ(Result(), "true\n");
    EXPECT_EQ(fetched("/VRB/update/main.zip."), c.packages) << root_.Log();
    EXPECT_EQ(fetched("/VRB/update/updater.exe."), c.updaters);
    EXPECT_GE(fetched("/file.ku.list"), 1u);
    ExpectOldLauncherInPlace();
    Stop(pid);
  }
  EXPECT_EQ(Count(root_.Log(), "file already downloaded, skip:"), 3u) << root_.Log();
}

// A record of an applied update whose files are no longer the installed ones
// (put back by hand, or by a rollback) does not stop the update.
TEST_F(SelfUpdate, AppliedRecordCountsOnlyWhileItsFilesAreInstalled) {
  Publish();
  WriteFile(
      root_.cache() + "update.applied",
      "version 2.0.81720 3.1650.1564 main\n"
      "0000000000000000000000000000000000000000000000000000000000000000 *Quillmarsh/out/Release/release_note.txt\n");
  pid_t pid = StartLauncher(false, "stale-record");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err("stale-record");
  EXPECT_EQ(Result(), "true\n");
  EXPECT_FALSE(Contains(root_.Log(), "was applied already")) << root_.Log();
  Stop(pid);
}

// Bad builds: the check fails, nothing is handed over, the launcher runs on.
TEST_F(SelfUpdate, BadBuildsLeaveTheOldLauncherRunning) {
  struct Case {
    const char* what;
    std::string spoil;
    std::string scenario;
    std::string log_says;
    std::string message;  // UTF-8
  };
  const Case cases[] = {
      {"wrong signature", "signature", "", "invalid hash: hash list signature does not verify", "无法获取Hash数据"},
      {"wrong digest", "digest", "", "wrong digest of ", "下载 "},
      {"truncated package", "", R"({"path":"/VRB/update/main.zip.*","mode":"truncate"})", "Curl failed", "下载 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.cache() + "selfupdate_result.txt");
    double_->ClearScenarios();
    Publish(c.spoil);
    if (!c.scenario.empty()) double_->Scenario(c.scenario);
    pid_t pid = StartLauncher(true, c.spoil.empty() ? "truncated" : c.spoil);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
    std::string result = Result();
    EXPECT_EQ(result.substr(0, 6), "false\n");
    EXPECT_EQ(result.substr(6, qm::platform::cp::Utf8ToGbk(c.message).size()), qm::platform::cp::Utf8ToGbk(c.message));
    EXPECT_TRUE(Contains(root_.Log(), c.log_says)) << root_.Log();
    EXPECT_TRUE(Running(pid)) << "the launcher quit";
    EXPECT_TRUE(UpdaterLog().empty());
    ExpectOldLauncherInPlace();
    Stop(pid);
  }
}

// Genuinely signed builds older than the running one (2.0.81719, engine
// 3.1650.1564), as a replayed list would name them: refused before anything
// is fetched beyond the list; the launcher runs on unchanged.
TEST_F(SelfUpdate, OlderSignedBuildsAreNeverTaken) {
  struct Case {
    const char* version;
    const char* cef;
    const char* log_says;
  };
  const Case cases[] = {
      {"1.0.100", "3.1650.1564", "update refused: main version 1.0.100 is older than 2.0.81719"},
      // numbers, not texts: 9999 < 81719
      {"2.0.9999", "3.1650.1564", "update refused: main version 2.0.9999 is older than 2.0.81719"},
      {"2.0.81719", "3.1650.999", "update refused: engine version 3.1650.999 is older than 3.1650.1564"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + std::string(" ") + c.cef);
    fs::remove(root_.cache() + "selfupdate_result.txt");
    double_->ClearLog();
    Publish("", c.version, c.cef);
    pid_t pid = StartLauncher(true, std::string("older-") + c.version);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
    EXPECT_EQ(Result(), std::string("false\n") + c.log_says);
    EXPECT_TRUE(Contains(root_.Log(), c.log_says)) << root_.Log();
    EXPECT_TRUE(Running(pid)) << "the launcher quit";
    EXPECT_TRUE(UpdaterLog().empty());
    ExpectOldLauncherInPlace();
    for (const auto& r : double_->Log()) {
      std::string path = r.value("path", "");
      EXPECT_EQ(path.find("/VRB/update/"), std::string::npos) << path;
    }
    Stop(pid);
  }
}

TEST_F(SelfUpdate, UpdaterKilledWhileReplacingIsRolledBackAtTheNextStart) {
  Publish();
  root_.SetEnv("QM_UPDATER_DOUBLE_KILL_AFTER", "1");
  pid_t pid = StartLauncher(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
  ASSERT_NE(root_.WaitExit(pid, 60s), -1) << root_.Log();
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(UpdaterLog(), "killing itself"); }, 90s)) << UpdaterLog();
  // Half replaced: the journal is there.
  EXPECT_TRUE(fs::exists(root_path_ / "update.journal"));
  root_.SetEnv("QM_UPDATER_DOUBLE_KILL_AFTER", std::nullopt);
  fs::remove(root_.cache() + "selfupdate_result.txt");
  pid_t again = StartLauncher(false, "again");
  ASSERT_GT(again, 0);
  bool rolled_back =
      LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "an interrupted update was rolled back: "); }, 120s);
  EXPECT_TRUE(rolled_back) << root_.Log() << root_.Err("again");
  EXPECT_TRUE(WaitResult());
  EXPECT_TRUE(Running(again));
  ExpectOldLauncherInPlace();
  EXPECT_FALSE(fs::exists(root_path_ / "out/Release/release_note.txt.qmold"));
  EXPECT_FALSE(fs::exists(root_path_ / "out/Release/selfupdate_marker.txt.qmnew"));
  Stop(again);
}

// With the diff switch on, the new build is made from the installed one: the
// files it shares are copied, the executable comes from the release's patch
// and the main package is never fetched. Without a patch for the installed
// executable the main package is fetched as before.
TEST_F(SelfUpdate, DiffSwitchMakesTheNewBuildFromTheInstalledOne) {
  fs::path tree(tree_);
  fs::remove(tree / "out/Release/selfupdate_marker.txt");
  WriteFile(tree / "out/Release/release_note.txt", "old\n");
  const std::string next = LauncherRoot::Read(root_.exe()) + "\n-- the next build --\n";
  WriteFile(tree / "out/Release/Quillmarsh.exe", next);
  Publish("", kNewVersion, "3.1650.1564", {{"diff_from", root_.exe()}});
  const std::string prepared = root_.cache() + "update/out/Release/";
  auto fetched = [&](const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : double_->Log()) n += r.value("path", "").rfind(prefix, 0) == 0;
    return n;
  };
  for (bool with_patch : {true, false}) {
    SCOPED_TRACE(with_patch ? "with the patch" : "without a patch");
    fs::remove(root_.cache() + "selfupdate_result.txt");
    double_->ClearLog();
    if (!with_patch) fs::remove(root_path_ / "services-state/files/VRB/diff" / (std::string("meta.") + kNewVersion));
    pid_t pid = root_.Start(
        {"--qm-resource-folder=" + res_, "--url=http://quill-marsh/ui/html/selfupdate_test.html?check=1&diff=1"},
        with_patch ? "diff" : "nodiff");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
    EXPECT_EQ(Result(), "true\n");
    EXPECT_EQ(LauncherRoot::Read(prepared + "Quillmarsh.exe"), next);
    EXPECT_EQ(LauncherRoot::Read(prepared + "release_note.txt"), "old\n");
    EXPECT_EQ(fetched("/VRB/update/main.zip."), with_patch ? 0u : 1u);
    if (with_patch) {
      EXPECT_EQ(fetched("/VRB/diff/meta."), 1u);
    } else
      EXPECT_GE(fetched("/VRB/diff/meta."), 2u);  // two attempts at a missing list
    // One log for both starts: the build was made from the installation once.
    EXPECT_EQ(Count(root_.Log(), "diff update: the new build was made from the installed one"), 1u) << root_.Log();
    EXPECT_EQ(Contains(root_.Log(), "diff update not possible, downloading main.zip"), !with_patch);
    ExpectOldLauncherInPlace();
    Stop(pid);
  }
}

}  // namespace
