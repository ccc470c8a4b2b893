// The downloader control and its line channel, against a fake core that
// misbehaves on purpose and, once, against the real core.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>
#include <cstring>

#include "net/routing.h"
#include "patching/downloader_control.h"
#include "patching/exports_downloader.h"
#include "runtime/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::patching::DownloaderPidForTest;

namespace {

fs::path Src() { return std::getenv("QM_SOURCE_DIR"); }
std::string FakeCore() { return (Src() / "tests/unit/patching/fake_core.py").string(); }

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

bool WaitQuery(int32_t id, const std::function<bool(const Result&)>& pred, int timeout_ms = 10000) {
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
    return qm_r2uvadirod_start(kId, FakeCore().c_str(), torrent.c_str(), (dir_.string() + "\\\\").c_str(), mode, 5,
                               -1);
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
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;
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
  const std::string head = Utf8ToGbk("文件操作失败(2 2): fff");
  EXPECT_EQ(std::string(r.err).rfind(head, 0), 0u);
  EXPECT_EQ(std::strlen(r.err), sizeof r.err - 1);  // cut to the buffer, terminated inside it
  // A caller with room gets the whole text, however long the file name; the
  // bytes after the terminator stay as they were.
  std::vector<char> big(4096, 'x');
  int32_t down, up, state;
  double total, percent, verify;
  bool done;
  char vf[16] = {};
  ASSERT_TRUE(qm_r2uvadirod_query(kId, &down, &up, &total, &percent, &done, big.data(), static_cast<int32_t>(big.size()),
                                  &state, &verify, vf, sizeof vf));
  const std::string whole = head + std::string(1500 - 3, 'f');
  EXPECT_EQ(std::string(big.data()), whole);
  EXPECT_EQ(big[whole.size() + 1], 'x');
}

}  // namespace
