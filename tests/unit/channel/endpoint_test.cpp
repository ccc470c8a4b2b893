/*
 * Tests the local channel endpoints: their names, how creating, finding and sending report their
 * results, and delivery and acknowledgement of records sent by a separate peer program. Other
 * tests show that idle connections and slow handlers do not hold up a sender, that sends time out,
 * how the folder is chosen and its permissions set, and how peers are checked by user, by descent
 * from launched processes and by session. Collector is the dispatcher target of most tests: the
 * endpoint's thread appends to it under a mutex and wakes the test thread. Dispatcher state is
 * either leaked or held in a shared_ptr, because endpoint threads outlive their tests. Each test
 * process works in its own channel folder from ChannelFolderEnvironment.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "channel/channel.h"
#include "platform/process_table.h"
#include "services/channel/child_process.h"
#include "services/channel/crowd.h"
#include "services/channel/sample_messages.h"
#include "unit/channel/channel_test_env.h"

namespace {

using namespace std::chrono_literals;

// One dispatched record: the sender's identity, the message type and a copy of the payload bytes.
struct Received {
  qm::channel::ChannelSender sender;
  int32_t type;
  std::vector<uint8_t> payload;
};

// An in-process endpoint that keeps what it receives.
class Collector {
 public:
  // The lambda captures this, so the Collector must outlive the endpoint. It ignores the
  // window-name string and the second integer argument.
  qm::channel::ChannelDispatcher Dispatcher() {
    return [this](const qm::channel::ChannelSender& s, const std::string&, int32_t type, int32_t, const uint8_t* p,
                  size_t n) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({s, type, std::vector<uint8_t>(p, p + n)});
      cv_.notify_all();
    };
  }
  // Returns true as soon as at least n records are held, even if they arrived before the call, and
  // false after the bound.
  bool WaitCount(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the endpoint thread can keep appending while the
  // caller inspects the copy.
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

TEST(ChannelEndpoint, NamesAndOwnership) {
  // The product and index numbers are written as signed decimals: -1 gives "QMMW_updaterp-1".
  EXPECT_EQ(qm::channel::ClientWindowName(3, 1), "QMMW_clientp3_i1");
  EXPECT_EQ(qm::channel::UpdaterWindowName(12), "QMMW_updaterp12");
  EXPECT_EQ(qm::channel::UpdaterWindowName(-1), "QMMW_updaterp-1");

  Collector& c = *new Collector;  // the endpoint's thread outlives the test
  ASSERT_EQ(qm::channel::CreateChannelWindow("QMMW_test_own", c.Dispatcher()), qm::channel::kChannelOk);
  // Creating the same name again reports kChannelExists, and an empty name reports
  // kChannelThreadFailed.
  EXPECT_EQ(qm::channel::CreateChannelWindow("QMMW_test_own", c.Dispatcher()), qm::channel::kChannelExists);
  EXPECT_EQ(qm::channel::CreateChannelWindow("", c.Dispatcher()), qm::channel::kChannelThreadFailed);
  EXPECT_TRUE(qm::channel::FindChannelWindow("QMMW_test_own"));
  EXPECT_TRUE(qm::channel::IsOwnChannelWindow("QMMW_test_own"));
  EXPECT_FALSE(qm::channel::FindChannelWindow(""));
  EXPECT_FALSE(qm::channel::FindChannelWindow("QMMW_test_missing"));

  const uint8_t p[4] = {1, 0, 0, 0};
  // Sending to this process's own endpoint is refused. A missing or empty target gives
  // kChannelNoTarget.
  EXPECT_EQ(qm::channel::SendChannelMessage("", "QMMW_test_own", 7, p, 4), qm::channel::kChannelOwnTarget);
  EXPECT_EQ(qm::channel::SendChannelMessage("", "QMMW_test_missing", 7, p, 4), qm::channel::kChannelNoTarget);
  EXPECT_EQ(qm::channel::SendChannelMessage("", "", 7, p, 4), qm::channel::kChannelNoTarget);
  // A sender name this process does not own wins over the missing target, so the sender is checked
  // first.
  EXPECT_EQ(qm::channel::SendChannelMessage("QMMW_not_ours", "QMMW_test_missing", 7, p, 4),
            qm::channel::kChannelForeignSender);
}

TEST(ChannelEndpoint, StaleSocketIsReplaced) {
  // A socket file left by an owner that died: nothing listens on it.
  std::string path = qm::channel::ChannelEndpointPath("QMMW_test_stale");
  ASSERT_FALSE(path.empty());
  // Binding without listening and then closing leaves a socket file that no one answers on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the terminator from the zeroed struct.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_FALSE(qm::channel::FindChannelWindow("QMMW_test_stale"));
  Collector& c = *new Collector;  // the endpoint's thread outlives the test
  // Creation succeeds over the stale file, and the name can be found afterwards.
  EXPECT_EQ(qm::channel::CreateChannelWindow("QMMW_test_stale", c.Dispatcher()), qm::channel::kChannelOk);
  EXPECT_TRUE(qm::channel::FindChannelWindow("QMMW_test_stale"));
}

TEST(ChannelEndpoint, EveryTypeArrivesFromAnotherProcess) {
  Collector& c = *new Collector;  // the endpoint's thread outlives the test
  ASSERT_EQ(qm::channel::CreateChannelWindow("QMMW_test_rt", c.Dispatcher()), qm::channel::kChannelOk);
  // The peer sends every sample message and prints "sent-all 0" once each has been acknowledged.
  ChildProcess peer({ChannelPeerPath(), "sendall", "QMMW_test_rt"});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.WaitFor("sent-all 0")) << "the peer's sends were not all acknowledged";
  const std::vector<qm::channel::ChannelMessage> samples = SampleChannelMessages();
  ASSERT_TRUE(c.WaitCount(samples.size()));
  std::vector<Received> got = c.Take();
  ASSERT_EQ(got.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, int32_t(samples[i].type));
    // Records from the peer carry an empty sender window name. The pid and uid come from the
    // connection's peer identity.
    EXPECT_EQ(got[i].sender.window, "");
    EXPECT_EQ(got[i].sender.peer.pid, peer.pid());
    EXPECT_EQ(got[i].sender.peer.uid, geteuid());
    qm::channel::ChannelMessage m;
    ASSERT_TRUE(qm::channel::DecodeChannelPayload(got[i].type, got[i].payload.data(), got[i].payload.size(), m));
    // Each payload must decode and equal the encoding of its sample byte for byte.
    EXPECT_EQ(got[i].payload, qm::channel::EncodeChannelPayload(samples[i]));
  }
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(ChannelEndpoint, RecordsAreAcknowledgedWhileTheHandlerIsBusy) {
  // The handler stops at the first record until released; the sender's
  // records are all taken in and acknowledged meanwhile, then handled in order.
  // Shared with the endpoint's thread, which outlives this test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<int32_t> types;
  };
  // The gate is captured by shared_ptr, so it lives as long as the endpoint thread keeps the
  // handler.
  auto gate = std::make_shared<Gate>();
  ASSERT_EQ(qm::channel::CreateChannelWindow("QMMW_test_busy",
                                             [gate](const qm::channel::ChannelSender&, const std::string&, int32_t type,
                                                    int32_t, const uint8_t*, size_t) {
                                               std::unique_lock<std::mutex> lock(gate->mu);
                                               // Each record waits here, for at most 20 s, until
                                               // the test opens the gate.
                                               gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
                                               gate->types.push_back(type);
                                               gate->cv.notify_all();
                                             }),
            qm::channel::kChannelOk);
  ChildProcess peer({ChannelPeerPath(), "sendall", "QMMW_test_busy"});
  // The peer's sends were all acknowledged while the handler was still blocked, so acknowledgement
  // does not wait for handling.
  EXPECT_EQ(peer.WaitFor("sent-all").value_or(""), "sent-all 0");
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    EXPECT_TRUE(gate->types.empty());
    gate->open = true;
  }
  gate->cv.notify_all();
  const std::vector<qm::channel::ChannelMessage> samples = SampleChannelMessages();
  std::unique_lock<std::mutex> lock(gate->mu);
  // Once the gate is open, every record is handled in the order it was sent.
  ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->types.size() == samples.size(); }));
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(gate->types[i], int32_t(samples[i].type));
}

TEST(ChannelEndpoint, IdleConnectionsNeverHoldUpASender) {
  // Connections of this user that never finish a record, silent or with part
  // of a header, fewer and more than the endpoint reads at once: a sender
  // behind them is still acknowledged within its own bound, every record.
  Collector& c = *new Collector;  // the endpoint's thread outlives the test
  ASSERT_EQ(qm::channel::CreateChannelWindow("QMMW_test_crowd", c.Dispatcher()), qm::channel::kChannelOk);
  const size_t expected = SampleChannelMessages().size();
  // Crowds of 5 (split 2 and 3) and 100 (split 50 and 50) open connections that never complete a
  // record.
  for (size_t crowd_size : {5u, 100u}) {
    SCOPED_TRACE(crowd_size);
    ChannelCrowd crowd(qm::channel::ChannelEndpointPath("QMMW_test_crowd"), crowd_size / 2,
                       crowd_size - crowd_size / 2);
    ASSERT_EQ(crowd.connected(), crowd_size);
    auto t0 = std::chrono::steady_clock::now();
    ChildProcess peer({ChannelPeerPath(), "sendall", "QMMW_test_crowd"});
    EXPECT_EQ(peer.WaitFor("sent-all").value_or(""), "sent-all 0");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Each sender must finish within 3000 ms despite the crowd.
    EXPECT_LT(ms, 3000);
  }
  // Both rounds deliver every sample, so twice the sample count arrives.
  ASSERT_TRUE(c.WaitCount(2 * expected));
  EXPECT_EQ(c.Take().size(), 2 * expected);
}

TEST(ChannelEndpoint, SilentPeerTimesOutAfterAboutOneSecond) {
  // The peer owns updater 9's endpoint but never answers.
  ChildProcess peer({ChannelPeerPath(), "updater", "9", "silent"});
  ASSERT_TRUE(peer.WaitFor("ready 0"));
  EXPECT_TRUE(qm::channel::FindChannelWindow(qm::channel::UpdaterWindowName(9)));
  const uint8_t p[16] = {9};
  auto t0 = std::chrono::steady_clock::now();
  // With the default bound, the send fails after at least 900 ms and under 10 s.
  EXPECT_EQ(qm::channel::SendChannelMessage("", qm::channel::UpdaterWindowName(9),
                                            int32_t(qm::channel::ChannelMessageType::Ping), p, 16),
            qm::channel::kChannelSendFailed);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 10000);
  // A shorter bound is honoured too.
  t0 = std::chrono::steady_clock::now();
  // The added last argument of 50 sets a shorter bound, so the failure comes in under 900 ms.
  EXPECT_EQ(qm::channel::SendChannelMessage("", qm::channel::UpdaterWindowName(9), 9, p, 16, 50),
            qm::channel::kChannelSendFailed);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 900);
}

TEST(ChannelEndpoint, PingWithoutOwnEndpointGivesEight) {
  // This process has no "QMMW_Main": the peer is found, the own one is not.
  ChildProcess peer({ChannelPeerPath(), "client", "4", "2", "echo"});
  ASSERT_TRUE(peer.WaitFor("ready 0"));
  ChildProcess updater({ChannelPeerPath(), "updater", "4", "echo"});
  ASSERT_TRUE(updater.WaitFor("ready 0"));
  // When the peer exists but this process has no own endpoint, the result is kChannelOwnMissing.
  EXPECT_EQ(qm::channel::PingClient(4, 2), qm::channel::kChannelOwnMissing);
  EXPECT_EQ(qm::channel::PingUpdater(4), qm::channel::kChannelOwnMissing);
  EXPECT_EQ(qm::channel::RequestUpdaterVersion(4), qm::channel::kChannelOwnMissing);
  // A missing peer gives kChannelPeerMissing even without an own endpoint, so the peer is looked
  // up first.
  EXPECT_EQ(qm::channel::PingClient(4, 3), qm::channel::kChannelPeerMissing);
  EXPECT_EQ(qm::channel::SendStartUpdating(5), qm::channel::kChannelPeerMissing);
}

TEST(ChannelEndpoint, FolderChoice) {
  const std::string root = ChannelFolderEnvironment::dir() + "/xdg";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  auto folder_with = [&](const std::string& xdg) {
    // Runs the peer's "folder" command with QM_CHANNEL_DIR removed. XDG_RUNTIME_DIR is set to xdg,
    // or removed when xdg is empty, and the cache home lies under root.
    std::vector<std::string> argv{"env", "-u", "QM_CHANNEL_DIR"};
    argv.push_back(xdg.empty() ? std::string("-u") : "XDG_RUNTIME_DIR=" + xdg);
    if (xdg.empty()) argv.push_back("XDG_RUNTIME_DIR");
    argv.push_back("XDG_CACHE_HOME=" + root + "/cache");
    argv.push_back(ChannelPeerPath());
    argv.push_back("folder");
    ChildProcess p(argv);
    return p.WaitFor("folder").value_or("");
  };
  EXPECT_EQ(folder_with(root), "folder [" + root + "/quillmarsh/channel]");
  struct stat st;
  ASSERT_EQ(stat((root + "/quillmarsh/channel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without XDG_RUNTIME_DIR: a private folder in the user's cache.
  EXPECT_EQ(folder_with(""), "folder [" + root + "/cache/quillmarsh-runtime/channel]");
  // A runtime dir that does not exist gives an empty folder; its parents are not created.
  EXPECT_EQ(folder_with(root + "/missing/deeper"), "folder []");
  // A folder of ours that is open to others is closed first.
  const std::string open_root = root + "/open";
  ASSERT_EQ(mkdir(open_root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((open_root + "/quillmarsh").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((open_root + "/quillmarsh/channel").c_str(), 0700), 0);
  // A channel folder opened to mode 0777 is still used, and it is set back to 0700.
  ASSERT_EQ(chmod((open_root + "/quillmarsh/channel").c_str(), 0777), 0);
  EXPECT_EQ(folder_with(open_root), "folder [" + open_root + "/quillmarsh/channel]");
  ASSERT_EQ(stat((open_root + "/quillmarsh/channel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One that belongs to another user is not used.
  if (geteuid() == 0) {
    const std::string foreign = root + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((foreign + "/quillmarsh").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((foreign + "/quillmarsh/channel").c_str(), 0700), 0);
    ASSERT_EQ(chown((foreign + "/quillmarsh/channel").c_str(), 65534, 65534), 0);
    EXPECT_EQ(folder_with(foreign), "folder []");
  }
}

TEST(ChannelPeer, UserCheckOnCraftedCredentials) {
  qm::channel::PeerCredentials same{getpid(), geteuid(), getegid()};
  // Only peers of this process's effective uid are allowed, so uid 65534 passes only when this
  // process runs as 65534.
  EXPECT_TRUE(qm::channel::IsPeerUserAllowed(same));
  qm::channel::PeerCredentials other = same;
  other.uid = geteuid() + 1;
  EXPECT_FALSE(qm::channel::IsPeerUserAllowed(other));
  other.uid = 65534;
  EXPECT_EQ(qm::channel::IsPeerUserAllowed(other), geteuid() == 65534);
}

TEST(ChannelPeer, StartedProcessesAndDescendants) {
  // None of these count: this process, its parent, pid 1, 0 and a negative pid.
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(getpid()));
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(getppid()));
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(1));
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(0));
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(-5));

  ChildProcess child({"sleep", "30"});
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(qm::channel::IsLaunchedProcessOrDescendant(child.pid()));

  // A grandchild: the shell starts it and waits for it.
  ChildProcess shell({"sh", "-c", "sleep 30 & echo $!; wait"});
  auto line = shell.ReadLine(10s);
  ASSERT_TRUE(line);
  int grandchild = std::atoi(line->c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qm::channel::IsLaunchedProcessOrDescendant(grandchild));
  kill(grandchild, SIGKILL);

  // An orphan whose starter has ended is known only when noted.
  ChildProcess starter({"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"});
  line = starter.ReadLine(10s);
  ASSERT_TRUE(line);
  int orphan = std::atoi(line->c_str());
  ASSERT_TRUE(starter.Wait());
  int parent = 0;
  unsigned long long st = 0;
  ASSERT_TRUE(qm::channel::ReadProcessParent(orphan, &parent, &st));
  // If this process adopts orphans, the orphan becomes its child and would count, so the test
  // stops here.
  if (parent == getpid()) GTEST_SKIP() << "this process adopts orphans";
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(orphan));
  // Once noted, the orphan counts even though no ancestry links it to this process.
  qm::channel::NoteLaunchedProcess(orphan);
  EXPECT_TRUE(qm::channel::IsLaunchedProcessOrDescendant(orphan));
  kill(orphan, SIGKILL);
}

TEST(ChannelPeer, ProcessStatFields) {
  qm::platform::ProcessStat ps;
  ASSERT_TRUE(qm::platform::ReadProcessStat(getpid(), ps));
  EXPECT_EQ(ps.parent, getppid());
  EXPECT_EQ(ps.session, getsid(0));
  // Field 22 of /proc/<pid>/stat, read independently.
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields are read after the last ')' because the command name may contain spaces or ')'.
  // Skipping ") " lands on field 3, so the loop stops with f holding field 22, the start time.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;
  EXPECT_EQ(std::to_string(ps.start_time), f);
  EXPECT_GT(ps.start_time, 0u);
  // Pid 0 has no stat entry, so the read fails.
  EXPECT_FALSE(qm::platform::ReadProcessStat(0, ps));
}

TEST(ChannelPeer, MembersOfANotedSessionLeaderCount) {
  // A program started in a session of its own starts the real one and ends.
  ChildProcess leader({"setsid", "sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!; read x"});
  auto line = leader.ReadLine(10s);
  ASSERT_TRUE(line);
  int member = std::atoi(line->c_str());
  qm::platform::ProcessStat ps;
  ASSERT_TRUE(qm::platform::ReadProcessStat(leader.pid(), ps));
  ASSERT_EQ(ps.session, leader.pid()) << "setsid did not make the child a session leader";
  // The leader is noted and then released to exit. The member stays in the leader's session
  // afterwards.
  qm::channel::NoteLaunchedProcess(leader.pid());
  leader.Send("go");
  ASSERT_TRUE(leader.Wait());
  ASSERT_TRUE(qm::platform::ReadProcessStat(member, ps));
  EXPECT_EQ(ps.session, leader.pid());
  if (ps.parent == getpid()) GTEST_SKIP() << "this process adopts orphans";
  // The member counts through its session id, which matches a noted leader, even though that
  // leader has ended.
  EXPECT_TRUE(qm::channel::IsLaunchedProcessOrDescendant(member));
  kill(member, SIGKILL);

  // A process of a session nobody noted does not count.
  ChildProcess other({"setsid", "sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"});
  line = other.ReadLine(10s);
  ASSERT_TRUE(line);
  int stray = std::atoi(line->c_str());
  ASSERT_TRUE(other.Wait());
  // Its session leader was never noted, so this process does not count.
  EXPECT_FALSE(qm::channel::IsLaunchedProcessOrDescendant(stray));
  kill(stray, SIGKILL);
}

}  // namespace
