// The real launcher on the channel: a game updater stand-in talks to a
// running launcher, and a second launcher hands over to the first one and
// ends. Both launchers run offscreen in a root folder of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "services/channel/child_process.h"
#include "services/channel/crowd.h"
#include "unit/common/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

class LauncherChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
    ASSERT_TRUE(root_.ok());
    // One channel folder for the launchers and the stand-ins, inside the
    // test's own root, so nothing meets a launcher running elsewhere.
    channel_dir_ = root_.root() + "/run/channel";
    ASSERT_EQ(mkdir(channel_dir_.c_str(), 0700), 0);
    setenv("QM_CHANNEL_DIR", channel_dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QM_CHANNEL_DIR"); }

  static std::vector<std::string> Peer(std::initializer_list<std::string> args) {
    std::vector<std::string> v{QM_CHANNEL_PEER_PATH};
    v.insert(v.end(), args);
    return v;
  }

  LauncherRoot root_;
  std::string channel_dir_;
};

TEST_F(LauncherChannelTest, UpdaterTalksToTheLauncherAndASecondLauncherHandsOver) {
  pid_t first = root_.Start({}, "first");
  ASSERT_GT(first, 0);
  // The channel is up before the engine's command line is logged.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "--no-proxy-server"); }, 60s)) << root_.Log();
  EXPECT_TRUE(fs::exists(channel_dir_ + "/QMMW_Main"));

  // An updater's log and gather lines are taken (acknowledged) by the launcher.
  {
    ChildProcess updater(Peer({"updater", "7", "lines"}));
    ASSERT_TRUE(updater.started());
    EXPECT_EQ(updater.WaitFor("ready").value_or(""), "ready 0");
    EXPECT_EQ(updater.WaitFor("sent-log").value_or(""), "sent-log 0");
    EXPECT_EQ(updater.WaitFor("sent-gather").value_or(""), "sent-gather 0");
    EXPECT_EQ(updater.Wait(), 0);
  }

  // Idle connections of this user, silent and half-talking, do not hold up
  // the next sender: each of its records is acknowledged within its bound.
  {
    ChannelCrowd crowd(channel_dir_ + "/QMMW_Main", 40, 40);
    ASSERT_EQ(crowd.connected(), 80u);
    ChildProcess updater(Peer({"updater", "7", "lines"}));
    ASSERT_TRUE(updater.started());
    EXPECT_EQ(updater.WaitFor("sent-log", 5s).value_or(""), "sent-log 0");
    EXPECT_EQ(updater.WaitFor("sent-gather", 5s).value_or(""), "sent-gather 0");
    EXPECT_EQ(updater.Wait(), 0);
  }

  // An account request from a program the launcher did not start is
  // delivered, refused and logged; no reply comes back.
  {
    ChildProcess stranger(Peer({"updater", "7", "account"}));
    ASSERT_TRUE(stranger.started());
    EXPECT_EQ(stranger.WaitFor("request").value_or(""), "request 0");
    EXPECT_EQ(stranger.WaitFor("no-reply", 10s).value_or(""), "no-reply");
    EXPECT_TRUE(LauncherRoot::WaitFor(
        [&] {
          return Contains(root_.Log(), "account request from pid " + std::to_string(stranger.pid()) + " refused");
        },
        10s))
        << root_.Log();
    EXPECT_EQ(stranger.Wait(), 0);
  }

  // Once the first guard (the mutex) is gone, the channel is what stops a
  // second launcher: it looks again for a while, sends launch-again and ends
  // with 0 without opening the log.
  std::string lock = root_.runtime_folder() + "QuillmarshMutex.lock";
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return !LauncherRoot::FileLocked(lock); }, 30s));
  pid_t second = root_.Start({}, "second");
  ASSERT_GT(second, 0);
  int status = root_.WaitExit(second, 30s);
  ASSERT_NE(status, -1) << "the second launcher kept running";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = LauncherRoot::Read(root_.root() + "/second.out");
  EXPECT_GE(Count(out, "waiting and checking!!!"), 2u) << out;
  EXPECT_LE(Count(out, "waiting and checking!!!"), 21u) << out;
  EXPECT_EQ(Count(root_.Log(), "main revision is"), 1u) << "the second launcher logged";
  // The first one got launch-again: its window's box says it is running
  // (offscreen, the box answers itself and writes its text to stderr).
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Err("first"), "正在运行"); }, 20s))
      << root_.Err("first");

  // The first one still serves the channel and quits cleanly.
  {
    ChildProcess updater(Peer({"updater", "7", "lines"}));
    EXPECT_EQ(updater.WaitFor("sent-log").value_or(""), "sent-log 0");
  }
  ASSERT_EQ(kill(first, SIGTERM), 0);
  status = root_.WaitExit(first, 60s);
  ASSERT_NE(status, -1) << "did not quit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
