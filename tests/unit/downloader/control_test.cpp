// The downloader control and its line channel, against a fake core that
// misbehaves on purpose and, once, against the real core.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "downloader/control.h"
#include "downloader/exports_downloader.h"
#include "downloader/line_channel.h"
#include "net/routing.h"
#include "platform/codepage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::downloader::DownloaderPidForTest;

namespace {

fs::path Src() { return std::getenv("QM_SOURCE_DIR"); }
std::string FakeCore() { return (Src() / "tests/unit/downloader/fake_core.py").string(); }

struct Result {
  int32_t down = -1, up = -1, state = -1;
  double total_kb = -1, percent = -1, verify = -1;
  bool done = false;
  char err[64] = "untouched";
};

Result Query(int32_t id, bool* ok = nullptr) {
  Result r;
  char vf[16] = {};
  bool b = qm_r2uvadirod_query(id, &r.down, &r.up, &r.total_kb, &r.percent, &r.done, r.err, sizeof r.err, &r.state,
                               &r.verify, vf, sizeof vf);
  if (ok) *ok = b;
  return r;
}

bool WaitQuery(int32_t id, const std::function<bool(const Result&)>& pred, int timeout_ms = 30000) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    if (pred(Query(id))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_ctl_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    qm_r2uvadirod_stop(kId);
    fs::remove_all(dir_);
  }
  bool Start(const char* mode, const std::string& torrent = "http://127.0.0.1:1/x/y/game.manifest") {
    return qm_r2uvadirod_start(kId, FakeCore().c_str(), torrent.c_str(), (dir_.string() + "\\\\").c_str(), mode, 5, -1);
  }
  static constexpr int32_t kId = 7;
  fs::path dir_;
};

TEST_F(ControlTest, StartsWithAnArgumentVectorAndStopsTheCore) {
  ASSERT_TRUE(Start("normal"));
  EXPECT_FALSE(Start("normal"));  // one core per product
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14; }));
  Result r = Query(kId);
  EXPECT_EQ(r.total_kb, 1.0);  // 1536 bytes
  EXPECT_FLOAT_EQ(r.percent, 42.5);
  EXPECT_EQ(r.down, 123);  // the speeds cut toward zero
  EXPECT_EQ(r.up, 45);
  EXPECT_FALSE(r.done);
  EXPECT_STREQ(r.err, "untouched");
  std::string argv = ReadFile(dir_ / "argv");
  // The folder without its trailing backslashes, as one argument; the URL split at its last '/'.
  EXPECT_NE(argv.find("-Dir\n" + dir_.string() + "\n-HttpUrl\nhttp://127.0.0.1:1/x/y\n-Torrent\ngame.manifest\n"),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find("-DownloadLimit\n5\n-UploadLimit\n-1\n-DeleteDownloadInfo\n-InteractivePort\n"),
            std::string::npos)
      << argv;
  pid_t pid = DownloaderPidForTest(kId);
  ASSERT_TRUE(Exists(pid));
  EXPECT_TRUE(qm_r2uvadirod_stop(kId));
  EXPECT_FALSE(Exists(pid));  // quit, and reaped: no zombie left
  EXPECT_FALSE(qm_r2uvadirod_stop(kId));
  EXPECT_TRUE(Start("normal"));  // the id can start again
}

TEST_F(ControlTest, TheCoreGetsTheLaunchersServiceRoutingNotAnInheritedOne) {
  // The launcher's own environment says one thing; its routing (from its
  // settings) another: the core is given the routing.
  ::setenv("QM_SERVICE_HOSTS", "127.0.0.1:1", 1);
  ::setenv("QM_SERVICE_CA_FILE", "/inherited/ca.pem", 1);
  qm::net::SetServiceRouting("127.0.0.5:4443", (dir_ / "authority.pem").string());
  ASSERT_TRUE(Start("normal"));
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14; }));
  EXPECT_EQ(ReadFile(dir_ / "env"),
            "QM_SERVICE_HOSTS=127.0.0.5:4443\nQM_SERVICE_CA_FILE=" + (dir_ / "authority.pem").string() + "\n");
  EXPECT_TRUE(qm_r2uvadirod_stop(kId));
  // No routing file: the variable is left out rather than given empty.
  qm::net::SetServiceRouting("127.0.0.5:4443", "");
  ASSERT_TRUE(Start("normal"));
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14; }));
  EXPECT_EQ(ReadFile(dir_ / "env"), "QM_SERVICE_HOSTS=127.0.0.5:4443\nQM_SERVICE_CA_FILE=<unset>\n");
  ::unsetenv("QM_SERVICE_HOSTS");
  ::unsetenv("QM_SERVICE_CA_FILE");
}

TEST_F(ControlTest, LimitsSetBeforeTheCoreConnectsAndAcrossAResumeAreSent) {
  ASSERT_TRUE(Start("normal"));
  EXPECT_TRUE(qm_r2uvadirod_limit(kId, 5, 2000000));  // clamped to 10 and 1048576
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14; }));
  EXPECT_TRUE(qm_r2uvadirod_pause(kId));
  EXPECT_TRUE(qm_r2uvadirod_pause(kId));  // paused already: nothing to do
  EXPECT_FALSE(Exists(DownloaderPidForTest(kId)));
  fs::remove(dir_ / "commands");
  EXPECT_TRUE(qm_r2uvadirod_resume(kId));
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14; }));
  // The core notes each command as it reads it; the last of a query's lines
  // may land just after its answer.
  std::string cmds;
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    cmds = ReadFile(dir_ / "commands");
    if (cmds.find("get qf 0\n") != std::string::npos) break;
  }
  EXPECT_EQ(cmds.rfind("set dbl 10\nset ubl 1048576\n", 0), 0u) << cmds;
  EXPECT_NE(cmds.find("stat\nget tb\nget qf 0\n"), std::string::npos) << cmds;
}

TEST_F(ControlTest, MisbehavingCoresAreSurvived) {
  struct Case {
    const char* mode;
    int32_t state;  // what the queries settle on
  };
  for (Case c : {Case{"garbage", 14}, Case{"longline", 14}, Case{"twice", 14}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(Start(c.mode));
    ASSERT_TRUE(WaitQuery(kId, [&](const Result& r) { return r.state == c.state; }));
    // The second connection of "twice" is never taken: its state 99 never shows.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Query(kId).state, c.state);
    EXPECT_TRUE(qm_r2uvadirod_stop(kId));
  }
}

TEST_F(ControlTest, ACoreThatNeverConnectsOrAStrangerWithoutTheTokenGetsNothing) {
  ASSERT_TRUE(Start("silent"));
  pid_t pid = DownloaderPidForTest(kId);
  EXPECT_EQ(Query(kId).state, 0);
  auto t0 = Clock::now();
  EXPECT_TRUE(qm_r2uvadirod_stop(kId));  // killed after the wait
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3500));
  EXPECT_FALSE(Exists(pid));

  ASSERT_TRUE(Start("badtoken"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Query(kId).state, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(qm_r2uvadirod_stop(kId));
}

// The channel on its own: nothing written before the core has connected
// (with its token) goes anywhere, neither to nobody nor to a stranger.
TEST(LineChannelTest, WritesBeforeTheCoreConnectedAreRefusedAndNeverSent) {
  qm::downloader::LoopbackTcpChannel ch("127.0.0.1", "secret");
  ASSERT_TRUE(ch.Open());
  EXPECT_GE(ch.port(), 10000);
  EXPECT_FALSE(ch.WriteLine("nobody\n"));
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ch.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  int stranger = connect();
  int core = connect();
  EXPECT_FALSE(ch.Poll());
  EXPECT_FALSE(ch.WriteLine("stranger\n"));
  EXPECT_FALSE(ch.connected());
  ASSERT_EQ(::send(core, "hello secret\n", 13, MSG_NOSIGNAL), 13);
  bool up = false;
  for (auto until = Clock::now() + std::chrono::seconds(5); !up && Clock::now() < until;) {
    up = ch.Poll();
    if (!up) {
      pollfd none{};
      ::poll(&none, 0, 10);
    }
  }
  ASSERT_TRUE(up);
  EXPECT_TRUE(ch.WriteLine("first\n"));
  // The core's first bytes are the line written after it connected.
  std::string got;
  for (auto until = Clock::now() + std::chrono::seconds(5);
       got.find('\n') == std::string::npos && Clock::now() < until;) {
    pollfd p{core, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buf[64];
      ssize_t n = ::recv(core, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  EXPECT_EQ(got, "first\n");
  // The stranger was given nothing (and, never having said the token, is
  // dropped once the core is in).
  char c;
  ssize_t n = ::recv(stranger, &c, 1, MSG_DONTWAIT);
  EXPECT_LE(n, 0);
  ::close(stranger);
  ::close(core);
  ch.Close();
}

// Local strangers on the core's port: silent connections, ones that talk
// but never finish a line, ones with a wrong token and, as root, connections
// of another user. Each kind is held open until the crowd is dropped.
class Strangers {
 public:
  Strangers(uint16_t port, size_t count) : port_(port) {
    static const char* kTalk[] = {nullptr, "hel", "hello wrong-token\n", "\x16\x03\x01\x00", "GET / HTTP/1.1\r\n"};
    for (size_t i = 0; i < count; ++i) {
      int fd = Connect();
      if (fd < 0) continue;
      const char* say = kTalk[i % 5];
      if (say) (void)!::send(fd, say, std::strlen(say), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~Strangers() {
    for (int fd : fds_) ::close(fd);
    if (other_ > 0) {
      ::close(to_other_);
      ::waitpid(other_, nullptr, 0);
    }
  }
  size_t connected() const { return fds_.size(); }

  // count more connections from a child running as another user (nobody);
  // false when this process cannot change its user.
  bool AddOtherUser(size_t count) {
    if (::geteuid() != 0) return false;
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
    other_ = ::fork();
    if (other_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      std::vector<int> fds;
      for (size_t i = 0; i < count; ++i) {
        int fd = Connect();
        if (fd >= 0) fds.push_back(fd);
      }
      char n = static_cast<char>(fds.size());
      (void)!::write(from[1], &n, 1);
      char c;
      (void)!::read(to[0], &c, 1);  // the test ends the child by closing the pipe
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_other_ = to[1];
    char n = 0;
    bool ok = ::read(from[0], &n, 1) == 1 && static_cast<size_t>(n) == count;
    ::close(from[0]);
    return ok;
  }

 private:
  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  uint16_t port_;
  std::vector<int> fds_;
  pid_t other_ = -1;
  int to_other_ = -1;
};

TEST_F(ControlTest, StrangersOnThePortNeverKeepTheCoreOut) {
  // The strangers connect first, as one who watches the socket table would;
  // then the core connects behind them. 64 strangers, then more than the
  // channel reads at once.
  for (size_t count : {size_t{64}, size_t{300}}) {
    SCOPED_TRACE(count);
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "argv");
    ASSERT_TRUE(Start("late"));
    std::string argv;
    auto until = Clock::now() + std::chrono::seconds(20);
    while ((argv = ReadFile(dir_ / "argv")).find("-InteractivePort\n") == std::string::npos && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t at = argv.find("-InteractivePort\n");
    ASSERT_NE(at, std::string::npos);
    uint16_t port = static_cast<uint16_t>(std::atoi(argv.c_str() + at + 17));
    Strangers strangers(port, count);
    ASSERT_EQ(strangers.connected(), count);
    bool other_user = strangers.AddOtherUser(16);
    EXPECT_EQ(Query(kId).state, 0);  // the launcher polls while they wait
    std::ofstream(dir_ / "go").put('1');
    auto t0 = Clock::now();
    ASSERT_TRUE(WaitQuery(
        kId, [](const Result& r) { return r.state == 14; }, 10000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::printf("core connected %lld ms after it was let go, behind %zu strangers%s\n", static_cast<long long>(ms),
                count, other_user ? " and 16 of another user" : "");
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(qm_r2uvadirod_stop(kId));
  }
}

TEST_F(ControlTest, UnknownIdsAndALaunchThatCannotBindAreReported) {
  bool ok = true;
  Query(999, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(qm_r2uvadirod_pause(999));
  EXPECT_FALSE(qm_r2uvadirod_resume(999));
  EXPECT_FALSE(qm_r2uvadirod_limit(999, 1, 1));
  // An address nothing can bind: the launch gives up after its attempts.
  qm_r2uvadirod_set_addr("192.0.2.1");
  EXPECT_TRUE(Start("normal"));
  qm_r2uvadirod_set_addr("127.0.0.1");
  EXPECT_EQ(DownloaderPidForTest(kId), 0);
  EXPECT_EQ(Query(kId).state, 0);
}

TEST_F(ControlTest, ErrorTextsAreCutAndTerminated) {
  ASSERT_TRUE(Start("error"));
  ASSERT_TRUE(WaitQuery(kId, [](const Result& r) { return r.state == 14 && std::string(r.err) != "untouched"; }));
  Result r = Query(kId);
  const std::string head = qm::platform::cp::Utf8ToGbk("文件操作失败(2 2): fff");
  EXPECT_EQ(std::string(r.err).rfind(head, 0), 0u);
  EXPECT_EQ(std::strlen(r.err), sizeof r.err - 1);  // cut to the buffer, terminated inside it
  // A caller with room gets the whole text, however long the file name; the
  // bytes after the terminator stay as they were.
  std::vector<char> big(4096, 'x');
  int32_t down, up, state;
  double total, percent, verify;
  bool done;
  char vf[16] = {};
  ASSERT_TRUE(qm_r2uvadirod_query(kId, &down, &up, &total, &percent, &done, big.data(),
                                  static_cast<int32_t>(big.size()), &state, &verify, vf, sizeof vf));
  const std::string whole = head + std::string(1500 - 3, 'f');
  EXPECT_EQ(std::string(big.data()), whole);
  EXPECT_EQ(big[whole.size() + 1], 'x');
}

}  // namespace
