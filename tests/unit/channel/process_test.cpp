// The launcher's side (the peer program in launcher mode) with game clients
// and updaters as real processes on the channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "channel/channel.h"
#include "services/channel/child_process.h"
#include "unit/channel/channel_test_env.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Peer(std::initializer_list<std::string> args) {
  std::vector<std::string> v{ChannelPeerPath()};
  v.insert(v.end(), args);
  return v;
}

class ChannelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_ = std::make_unique<ChildProcess>(Peer({"launcher"}));
    ASSERT_TRUE(launcher_->WaitFor("init ", 10s).value_or("") == "init 0");
  }
  // Sends a command and returns the launcher's next line that starts with
  // the expected prefix.
  std::string Ask(const std::string& cmd, const std::string& prefix) {
    launcher_->Send(cmd);
    return launcher_->WaitFor(prefix).value_or("<none>");
  }
  std::unique_ptr<ChildProcess> launcher_;
};

TEST_F(ChannelProcessTest, ClientPing) {
  EXPECT_EQ(Ask("ping-client 1 0", "ping-client"), "ping-client 7");
  ChildProcess client(Peer({"client", "1", "0", "echo"}));
  ASSERT_TRUE(client.WaitFor("ready 0"));
  EXPECT_EQ(Ask("ping-client 1 0", "ping-client"), "ping-client 0");
  EXPECT_TRUE(client.WaitFor("got ping 1 0 QMMW_Main"));
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event client-pong 1 0");

  // A client that never answers still gives 0.
  ChildProcess silent(Peer({"client", "1", "1", "silent"}));
  ASSERT_TRUE(silent.WaitFor("ready 0"));
  EXPECT_EQ(Ask("ping-client 1 1", "ping-client"), "ping-client 0");
}

TEST_F(ChannelProcessTest, UpdaterPingVersionAndStart) {
  EXPECT_EQ(Ask("ping-updater 2", "ping-updater"), "ping-updater 7");
  EXPECT_EQ(Ask("version 2", "version"), "version 7");
  ChildProcess updater(Peer({"updater", "2", "echo"}));
  ASSERT_TRUE(updater.WaitFor("ready 0"));

  EXPECT_EQ(Ask("ping-updater 2", "ping-updater"), "ping-updater 0");
  EXPECT_TRUE(updater.WaitFor("got ping 2 -1 QMMW_Main"));
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event updater-pong 2");

  EXPECT_EQ(Ask("version 2", "version"), "version 0");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event version 2 1 2 3 1.2.3");

  EXPECT_EQ(Ask("start 2", "start"), "start 0");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event response 2 1");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""),
            "event report 2 100 40 0 0 {\"text\":\"applying \\\"data\\\" \\\\ 40%\"}");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event log 2 updating 50%");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event gather 2 x=1");
}

TEST_F(ChannelProcessTest, SilentUpdaterPingFailsAfterTheBound) {
  ChildProcess updater(Peer({"updater", "3", "silent"}));
  ASSERT_TRUE(updater.WaitFor("ready 0"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("ping-updater 3", "ping-updater"), "ping-updater 4");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  EXPECT_EQ(Ask("start 3", "start"), "start 4");
}

TEST_F(ChannelProcessTest, AccountGoesOnlyToStartedPrograms) {
  // Nothing set yet: empty texts.
  Ask("spawn client 1 0 account", "spawned");
  EXPECT_EQ(launcher_->WaitFor("account", 10s).value_or(""), "account [] []");

  EXPECT_EQ(Ask("account alice pw1", "account-set"), "account-set");
  Ask("spawn client 1 1 account", "spawned");
  EXPECT_EQ(launcher_->WaitFor("account", 10s).value_or(""), "account [alice] [pw1]");
  Ask("spawn updater 5 account", "spawned");
  EXPECT_EQ(launcher_->WaitFor("account", 10s).value_or(""), "account [alice] [pw1]");

  // A process the launcher did not start asks: its request is taken, nothing
  // is answered.
  ChildProcess stranger(Peer({"client", "1", "2", "account"}));
  EXPECT_EQ(stranger.WaitFor("request").value_or(""), "request 0");
  EXPECT_EQ(stranger.WaitFor("no-reply", 10s).value_or(""), "no-reply");
}

TEST_F(ChannelProcessTest, AccountReplyNeverGoesToAnEndpointOfAStranger) {
  ChildProcess stranger(Peer({"client", "1", "3", "echo"}));
  ASSERT_TRUE(stranger.WaitFor("ready 0"));
  EXPECT_EQ(Ask("account alice pw1", "account-set"), "account-set");
  // A started program names the stranger's endpoint as its own.
  Ask("spawn steal 9 QMMW_clientp1_i3", "spawned");
  EXPECT_EQ(launcher_->WaitFor("steal-ack").value_or(""), "steal-ack 1");
  // Records are handled in order: once the line behind the request is in, a
  // reply would have been delivered already.
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event log 9 after-steal");
  EXPECT_FALSE(stranger.WaitFor("got account-reply", 500ms));
}

TEST_F(ChannelProcessTest, AnotherUserIsRefused) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // Let the other user reach the folder and the launcher's socket, so that
  // only the launcher's own check stands in its way.
  const std::string& dir = ChannelFolderEnvironment::dir();
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  ASSERT_EQ(chmod(qm::channel::ChannelEndpointPath(qm::channel::kLauncherWindowName).c_str(), 0777), 0);
  std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const std::string& a : Peer({"updater", "6", "lines"})) as_nobody.push_back(a);
  ChildProcess other(as_nobody);
  auto ready = other.WaitFor("ready");
  if (!ready || *ready != "ready 0") GTEST_SKIP() << "the other user cannot run the peer here";
  // Its own side finds no endpoint of its user.
  EXPECT_EQ(other.WaitFor("sent-log").value_or(""), "sent-log 1");
  EXPECT_EQ(other.Wait(), 0);
  // Writing to the socket directly: the launcher drops the connection.
  std::vector<std::string> intrude{
      "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", ChannelPeerPath(), "intrude", "6"};
  ChildProcess intruder(intrude);
  EXPECT_EQ(intruder.WaitFor("intrude").value_or(""), "intrude-ack 0");
  // Its account request, written past its own side's checks, is dropped
  // unanswered.
  std::vector<std::string> ask{"/usr/bin/setpriv",
                               "--reuid=65534",
                               "--regid=65534",
                               "--clear-groups",
                               "--",
                               ChannelPeerPath(),
                               "client",
                               "1",
                               "5",
                               "rawaccount"};
  ChildProcess asker(ask);
  EXPECT_EQ(asker.WaitFor("request-ack").value_or(""), "request-ack 0");
  EXPECT_EQ(asker.WaitFor("no-reply", 10s).value_or(""), "no-reply");
  // The same program under the launcher's user is served.
  ChildProcess own(Peer({"intrude", "7"}));
  EXPECT_EQ(own.WaitFor("intrude").value_or(""), "intrude-ack 1");
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event log 7 intruder");
}

TEST_F(ChannelProcessTest, MalformedRecordsAreDropped) {
  ChildProcess bad(Peer({"client", "8", "0", "malformed"}));
  EXPECT_EQ(bad.WaitFor("sent-final").value_or(""), "sent-final 0");
  // The only event is the valid line sent after the broken ones.
  EXPECT_EQ(launcher_->WaitFor("event").value_or(""), "event log 8 after-malformed");
  EXPECT_EQ(bad.Wait(), 0);
  EXPECT_EQ(Ask("ping-client 8 0", "ping-client"), "ping-client 7");  // still serving
}

TEST(ChannelSecondLaunch, SecondLauncherNotifiesTheFirstAndEnds) {
  ChildProcess first(Peer({"launcher"}));
  ASSERT_EQ(first.WaitFor("init ").value_or(""), "init 0");
  auto t0 = std::chrono::steady_clock::now();
  ChildProcess second(Peer({"launcher"}));
  // It looks again every 200 ms for about 4 s, then gives up.
  EXPECT_TRUE(second.WaitFor("waiting and checking!!!", 10s));
  EXPECT_EQ(second.WaitFor("init ", 15s).value_or(""), "init 5");
  EXPECT_EQ(second.Wait(), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 3800);
  size_t retries = 0;
  for (const std::string& l : second.lines()) retries += l.rfind("waiting and checking!!!", 0) == 0;
  // At least 200 ms apart, so no more than 21 looks within the 4000 ms.
  EXPECT_GE(retries, 2u);
  EXPECT_LE(retries, 21u);
  EXPECT_EQ(first.WaitFor("launch-again", 10s).value_or(""), "launch-again");
}

TEST(ChannelSecondLaunch, SecondLauncherTakesOverWhenTheFirstEnds) {
  auto first = std::make_unique<ChildProcess>(Peer({"launcher"}));
  ASSERT_EQ(first->WaitFor("init ").value_or(""), "init 0");
  ChildProcess second(Peer({"launcher"}));
  ASSERT_TRUE(second.WaitFor("waiting and checking!!!", 10s));
  first->Send("quit");
  EXPECT_EQ(first->Wait(), 0);
  first.reset();
  EXPECT_EQ(second.WaitFor("init ", 15s).value_or(""), "init 0");
}

}  // namespace
