// What a run prints on the terminal: the launcher started for real
// (offscreen) against the services double. The engine's own log and the
// platform's chatter stay off the terminal (the certificate errors of the
// service hosts, which the launcher then accepts, among them); errors the
// launcher meets through the engine are reported by the launcher; a user who
// asks the engine for its log with QTWEBENGINE_CHROMIUM_FLAGS gets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/services_double.h"
#include "unit/common/launcher_suites.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
    ASSERT_TRUE(root_.ok());
    double_ = std::make_unique<qm::test::ServicesDouble>((fs::path(root_.root()) / "services-state").string());
    ASSERT_TRUE(double_->ok()) << "services double did not start";
  }

  void Settings(const std::string& ca) {
    std::ofstream(root_.root() + "/setting.ini", std::ios::binary)
        << "[Global]\r\nIsInInner=0\r\nServiceHosts=" << double_->address() << "\r\nServiceCAFile=" << ca << "\r\n";
  }

  // A request of the engine (user agent "VRB") reached the double.
  bool EngineAsked() {
    for (const auto& r : double_->Log()) {
      if (r.contains("headers") && r["headers"].value("User-Agent", "") == "VRB") return true;
    }
    return false;
  }

  LauncherRoot root_;
  std::unique_ptr<qm::test::ServicesDouble> double_;
};

// Chromium's log lines: "[pid:tid:date/time:LEVEL:file.cc(line)] text".
bool IsEngineLogLine(const std::string& line) {
  return line.size() > 2 && line[0] == '[' && line.find(":ERROR:") != std::string::npos;
}

TEST_F(TerminalTest, ANormalRunPrintsNoEngineOrPlatformChatter) {
  Settings(double_->ca_file());
  pid_t pid = root_.Start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return EngineAsked(); }, 90s)) << root_.Err();
  // The page's first calls are answered; give the engine a moment of its own
  // by waiting for a second round of requests.
  size_t seen = double_->Log().size();
  LauncherRoot::WaitFor([&] { return double_->Log().size() > seen + 3; }, 20s);
  qm::test::StopLauncher(root_, pid);
  std::string err = root_.Err();
  for (const std::string& line : Lines(err)) {
    EXPECT_FALSE(IsEngineLogLine(line)) << line;
    EXPECT_FALSE(Contains(line, "does not support raise()")) << line;
    EXPECT_FALSE(Contains(line, "Init Parameters")) << line;
    EXPECT_FALSE(Contains(line, "systemTrayWindowChanged")) << line;
    EXPECT_FALSE(Contains(line, "Sandboxing disabled")) << line;
    EXPECT_FALSE(Contains(line, "refused")) << line;
  }
  EXPECT_LE(Lines(err).size(), 6u) << err;
}

// The engine is pointed at another authority: the launcher says which host's
// certificate it refused; with the user's own log level the engine's lines
// about it come too.
TEST_F(TerminalTest, ARefusedCertificateIsReportedAndTheUsersLogLevelIsHonoured) {
  Settings(double_->wrong_ca_file());
  root_.SetEnv("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level=0");
  pid_t pid = root_.Start({});
  ASSERT_GT(pid, 0);
  bool refused = LauncherRoot::WaitFor([&] { return Contains(root_.Err(), ".quill-marsh.example refused: "); }, 90s);
  qm::test::StopLauncher(root_, pid);
  std::string err = root_.Err();
  EXPECT_TRUE(refused) << err;
  EXPECT_TRUE(Contains(err, "cert_verify_proc")) << "the engine's log level asked for by the user: " << err;
  EXPECT_FALSE(EngineAsked()) << "a refused certificate let a request through";
}

}  // namespace
