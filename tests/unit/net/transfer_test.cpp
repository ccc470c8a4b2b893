// The download and fetch exports against the services double, over HTTPS on
// loopback, with the double's authority trusted through the routing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "net/exports_net.h"
#include "net/routing.h"
#include "net/transfer.h"
#include "net_test_support.h"
#include "services/services_double.h"

namespace fs = std::filesystem;
using qm::net::SetServiceRouting;
using qm::test::ServicesDouble;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> PartFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".qmpart-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

class NetTest : public qm::test::ServicesDoubleSuite {
 protected:
  void SetUp() override {
    ServicesDoubleSuite::SetUp();
    if (HasFatalFailure()) return;
    qm::net::SetTransferLimits({});
    dir_ = fs::temp_directory_path() / ("qm_net_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (d_) d_->ClearScenarios();  // null when the double did not start
    qm::net::SetTransferLimits({});
    fs::remove_all(dir_);
  }

  std::string Catalogue(const std::string& rel) const { return ReadFile(fs::path(d_->state_dir()) / "files" / rel); }
  std::string ListPlain(const std::string& name) const { return ReadFile(fs::path(d_->state_dir()) / "update" / name); }

  // qm_curl_get, the body copied out and released.
  int32_t Get(const std::string& url, std::string* body, const char* resolve = nullptr, int32_t timeout = 20) {
    char* content = nullptr;
    size_t length = 0;
    int32_t rc = qm_curl_get(url.c_str(), timeout, resolve, &content, &length);
    body->clear();
    if (content) {
      body->assign(content, length);
      EXPECT_EQ(content[length], '\0');
      qm_free(content);
    }
    return rc;
  }

  fs::path dir_;
};

const char kCdn[] = "https://cdn.quill-marsh.example";
const char kUpdate[] = "https://update.quill-marsh.example";

TEST_F(NetTest, DownloadPutsTheWholeFileInPlaceOverHttp11WithoutEncoding) {
  fs::path target = dir_ / "1m.bin";
  ASSERT_EQ(qm_curl_download_file((std::string(kCdn) + "/demo/1m.bin").c_str(), target.c_str(), nullptr, 0, nullptr,
                                  "VRB-test"),
            0);
  EXPECT_EQ(ReadFile(target), Catalogue("demo/1m.bin"));
  EXPECT_TRUE(PartFiles(dir_).empty());
  auto reqs = d_->Requests("/demo/1m.bin");
  ASSERT_EQ(reqs.size(), 1u);
  // The request keeps the service's name; the routing only chose where it went.
  EXPECT_EQ(reqs[0]["headers"].value("Host", ""), "cdn.quill-marsh.example");
  EXPECT_EQ(reqs[0]["headers"].value("User-Agent", ""), "VRB-test");
  EXPECT_FALSE(reqs[0]["headers"].contains("Accept-Encoding"));
}

TEST_F(NetTest, FailedDownloadsLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::string url;
    std::string scenario;
  } cases[] = {
      {"missing file (404)", std::string(kCdn) + "/demo/none.bin", ""},
      {"server error", std::string(kCdn) + "/demo/hello.txt",
       R"({"path":"/demo/hello.txt","mode":"fail","status":503})"},
      {"body cut short", std::string(kCdn) + "/demo/1m.bin", R"({"path":"/demo/1m.bin","mode":"truncate"})"},
      {"connection reset", std::string(kCdn) + "/demo/hello.txt", R"({"path":"/demo/hello.txt","mode":"reset"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->ClearScenarios();
    if (!c.scenario.empty()) d_->Scenario(c.scenario);
    fs::path target = dir_ / "kept.bin";
    std::ofstream(target) << "previous content";
    EXPECT_EQ(qm_curl_download_file(c.url.c_str(), target.c_str(), nullptr, 10, nullptr, nullptr), -1);
    EXPECT_EQ(ReadFile(target), "previous content");
    EXPECT_TRUE(PartFiles(dir_).empty());
  }
}

TEST_F(NetTest, DownloadIntoAMissingFolderSendsNothing) {
  fs::path target = dir_ / "no" / "such" / "folder" / "x.bin";
  EXPECT_EQ(qm_curl_download_file((std::string(kCdn) + "/demo/hello.txt").c_str(), target.c_str(), nullptr, 10, nullptr,
                                  nullptr),
            -1);
  EXPECT_TRUE(d_->Requests("/demo/hello.txt").empty());
  EXPECT_EQ(qm_curl_download_file(nullptr, target.c_str(), nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(qm_curl_download_file(kCdn, nullptr, nullptr, 0, nullptr, nullptr), -1);
}

// Each failure of a download or a fetch writes its own line to the log; a
// missing address writes none.
TEST_F(NetTest, FailuresLogTheLineOfTheirKind) {
  qm::test::TempLauncherTree tree;
  ASSERT_TRUE(tree.ok());
  const std::string hello = std::string(kCdn) + "/demo/hello.txt";
  const std::string missing = std::string(kCdn) + "/demo/none.bin";
  const fs::path target = dir_ / "x.bin";
  struct Case {
    const char* name;
    std::string scenario;
    std::function<int32_t()> call;
    std::string line;  // "" = no line at all
  } cases[] = {
      {"download, status 404", "",
       [&] { return qm_curl_download_file(missing.c_str(), target.c_str(), nullptr, 10, nullptr, nullptr); },
       "Curl failed response code:404, url:" + missing},
      {"download, connection reset", R"({"path":"/demo/hello.txt","mode":"reset"})",
       [&] { return qm_curl_download_file(hello.c_str(), target.c_str(), nullptr, 10, nullptr, nullptr); },
       "Curl failed ret:"},
      {"download, folder missing", "",
       [&] {
         return qm_curl_download_file(hello.c_str(), (dir_ / "no" / "x.bin").c_str(), nullptr, 10, nullptr, nullptr);
       },
       "Curl failed response code:0, url:" + hello},
      {"download, no address", "",
       [&] { return qm_curl_download_file(nullptr, target.c_str(), nullptr, 10, nullptr, nullptr); }, ""},
      {"fetch, status 503", R"({"path":"/demo/hello.txt","mode":"fail","status":503})",
       [&] {
         std::string body;
         return Get(hello, &body);
       },
       "Curl failed response code:503, " + hello},
      {"fetch, connection reset", R"({"path":"/demo/hello.txt","mode":"reset"})",
       [&] {
         std::string body;
         return Get(hello, &body);
       },
       "Curl failed ret:"},
      {"fetch, no address", "",
       [&] {
         char* content = nullptr;
         size_t length = 0;
         return qm_curl_get(nullptr, 10, nullptr, &content, &length);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->ClearScenarios();
    if (!c.scenario.empty()) d_->Scenario(c.scenario);
    const size_t before = tree.LogText().size();
    EXPECT_EQ(c.call(), -1);
    const std::string added = tree.LogText().substr(before);
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
    }
  }
}

std::vector<std::pair<int32_t, double>> g_reports;
void Record(int32_t percent, double now) { g_reports.emplace_back(percent, now); }

TEST_F(NetTest, ProgressReportsEachPercentOnceRisingNeverZeroUpTo100) {
  g_reports.clear();
  fs::path target = dir_ / "4m.bin";
  // Paced, so that the library reports many times within each percent.
  d_->Scenario(R"({"path":"/demo/4m.bin","mode":"slow","rate":16000000})");
  ASSERT_EQ(qm_curl_download_file((std::string(kCdn) + "/demo/4m.bin").c_str(), target.c_str(), &Record, 60, nullptr,
                                  nullptr),
            0);
  ASSERT_FALSE(g_reports.empty());
  int32_t last = 0;
  for (const auto& [percent, now] : g_reports) {
    EXPECT_GT(percent, last);
    EXPECT_GE(percent, 1);
    EXPECT_LE(now, 4.0 * 1024 * 1024);
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_LE(g_reports.size(), 100u);
}

TEST(NetProgressTest, RoundingAndUnknownTotals) {
  g_reports.clear();
  qm::net::DownloadProgress p;
  p.callback = &Record;
  struct Step {
    double total, now;
    int32_t reported;  // 0: nothing reported
  } steps[] = {
      {0, 0, 0},         // nothing known yet: no report (the quotient is not a number)
      {0, 500, 0},       // an unknown total with data arriving: ignored
      {1000, 4, 0},      // 0.4 % rounds to 0: nothing
      {1000, 5, 1},      // 0.5 % rounds to 1
      {1000, 9, 0},      // still 1: not again
      {1000, 2000, 0},   // more than the total: ignored
      {1000, 994, 99},   // 99.4 %
      {1000, 995, 100},  // 99.5 % rounds to 100
      {1000, 1000, 0},   // 100 once only
  };
  for (const Step& s : steps) {
    size_t before = g_reports.size();
    EXPECT_EQ(qm::net::OnDownloadProgress(p, s.total, s.now), 0);
    if (s.reported == 0) {
      EXPECT_EQ(g_reports.size(), before) << s.total << " " << s.now;
    } else {
      ASSERT_EQ(g_reports.size(), before + 1) << s.total << " " << s.now;
      EXPECT_EQ(g_reports.back().first, s.reported);
    }
  }
  qm::net::DownloadProgress silent;  // no callback: never reports, always goes on
  EXPECT_EQ(qm::net::OnDownloadProgress(silent, 10, 5), 0);
}

// Each gzip mode of the update host, through both exports.
TEST_F(NetTest, ListFilesInEveryGzipMode) {
  const std::string plain = ListPlain("vrblist.txt");
  const std::string url = std::string(kUpdate) + "/vrblist.txt";
  struct Case {
    const char* mode;
    int32_t result;
  } cases[] = {{"gzip", 0}, {"plain", 0}, {"truncated", -2}, {"corrupt", -2}, {"notgzip", -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    d_->ClearScenarios();
    d_->ClearLog();
    d_->Scenario(std::string(R"({"path":"/vrblist.txt","mode":")") + c.mode + "\"}");
    fs::path target = dir_ / "vrblist.txt";
    fs::remove(target);
    EXPECT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 10, nullptr, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(target), plain);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(PartFiles(dir_).empty());
    std::string body;
    EXPECT_EQ(Get(url, &body), c.result);
    EXPECT_EQ(body, c.result == 0 ? plain : "");
    // Both asked for gzip with exactly that header value.
    auto reqs = d_->Requests("/vrblist.txt");
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r["headers"].value("Accept-Encoding", ""), "gzip");
  }
}

TEST_F(NetTest, ListLookupDropsTheQueryForDownloadsOnly) {
  const std::string plain = ListPlain("serverlist.txt");
  const std::string url = std::string(kUpdate) + "/serverlist.txt?r=abc";
  fs::path target = dir_ / "serverlist.txt";
  EXPECT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 10, nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(target), plain);
  // The fetch compares the whole address: not a list, so no gzip asked for.
  std::string body;
  EXPECT_EQ(Get(url, &body), 0);
  EXPECT_EQ(body, plain);
  auto reqs = d_->Requests("/serverlist.txt");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"].value("Accept-Encoding", ""), "gzip");
  EXPECT_FALSE(reqs[1]["headers"].contains("Accept-Encoding"));
}

TEST_F(NetTest, SignedDownloadSendsTheAddressEscapedAndUsesTheSignedOne) {
  const std::string path = "/demo/patch_01-02-03-04-05_01-02-03-04-06.wcxp";
  // A query with '&' and '=' must reach the token service as one value.
  const std::string url = "https://patch.quill-marsh.example" + path + "?from=a&to=b";
  ASSERT_TRUE(qm::net::NeedsAuthenticatedUrl(url));
  fs::path target = dir_ / "p.wcxp";
  ASSERT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 30, nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(target), Catalogue("demo/patch_01-02-03-04-05_01-02-03-04-06.wcxp"));
  auto tokens = d_->Requests("/file_mg/public/wcx/cdn_auth/cdn/get");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["args"].value("url", ""), url);
  EXPECT_FALSE(tokens[0]["args"].contains("to"));
  EXPECT_EQ(tokens[0]["headers"].value("Host", ""), "token.quill-marsh.example");
  auto files = d_->Requests(path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0]["args"].contains("auth_key"));
  EXPECT_EQ(files[0]["args"].value("to", ""), "b");
}

TEST_F(NetTest, FailedTokenRequestFallsBackToTheGivenAddress) {
  const std::string path = "/demo/patch_01-02-03-04-05_01-02-03-04-06.lowp";
  const std::string url = "https://patchlite.quill-marsh.example" + path;
  struct Case {
    const char* name;
    std::string scenario;
  } cases[] = {
      {"service fails", R"({"path":"/file_mg/*","mode":"fail","status":500})"},
      {"url not the last member",
       R"({"path":"/file_mg/*","mode":"fail","status":200,"body":"{\"url\":\"https:\\/\\/x\",\"code\":0}"})"},
      {"value too short", R"({"path":"/file_mg/*","mode":"fail","status":200,"body":"{\"url\":\"\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->ClearScenarios();
    d_->ClearLog();
    d_->Scenario(c.scenario);
    fs::path target = dir_ / "p.lowp";
    // The host refuses unsigned addresses: the result is that transfer's.
    EXPECT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 30, nullptr, nullptr), -1);
    auto files = d_->Requests(path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].value("query", ""), "");
    EXPECT_EQ(files[0].value("status", 0), 403);
  }
}

TEST_F(NetTest, TlsRefusesAWrongAuthorityAndANameNotOnTheCertificate) {
  const std::string url = std::string(kCdn) + "/demo/hello.txt";
  std::string body;
  // The double's own authority not trusted: the system store alone, or another authority.
  for (const std::string& ca : {std::string(), d_->wrong_ca_file()}) {
    SCOPED_TRACE(ca);
    SetServiceRouting(d_->address(), ca);
    EXPECT_EQ(Get(url, &body), -1);
    EXPECT_EQ(qm_curl_download_file(url.c_str(), (dir_ / "h.txt").c_str(), nullptr, 10, nullptr, nullptr), -1);
    EXPECT_FALSE(fs::exists(dir_ / "h.txt"));
  }
  EXPECT_TRUE(d_->Requests("/demo/hello.txt").empty());
  // The right authority, a name the certificate does not carry (pinned to
  // the double with the fetch's resolve entry).
  SetServiceRouting(d_->address(), d_->ca_file());
  std::string other = "www.elsewhere.test:" + d_->port();
  std::string pin = other + ":127.0.0.1";
  EXPECT_EQ(Get("https://" + other + "/demo/hello.txt", &body, pin.c_str()), -1);
  EXPECT_TRUE(d_->Requests("/demo/hello.txt").empty());
  // The same pin with a name it carries goes through.
  std::string good = "cdn.quill-marsh.example:" + d_->port();
  SetServiceRouting("", d_->ca_file());
  EXPECT_EQ(Get("https://" + good + "/demo/hello.txt", &body, (good + ":127.0.0.1").c_str()), 0);
  EXPECT_EQ(body, Catalogue("demo/hello.txt"));
  // The right authority and a name the certificate carries, but not a
  // service host: the address itself, and a name of the domain that is not
  // in the table. The service authority vouches for neither.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("unlisted.quill-marsh.example")}) {
    SCOPED_TRACE(host);
    std::string at = host + ":" + d_->port();
    EXPECT_EQ(Get("https://" + at + "/demo/hello.txt", &body, (at + ":127.0.0.1").c_str()), -1);
  }
  // (by address only: a name would be looked up)
  EXPECT_EQ(qm_curl_download_file(("https://127.0.0.1:" + d_->port() + "/demo/hello.txt").c_str(),
                                  (dir_ / "a.txt").c_str(), nullptr, 10, nullptr, nullptr),
            -1);
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_EQ(d_->Requests("/demo/hello.txt").size(), 1u);  // the service host's one
}

// The system's authorities are read once and handed to every new
// connection's store (the library reads no bundle of its own then): a
// server they vouch for is reached on each new handle, by every kind of
// transfer, with no service authority configured; one they do not vouch for
// is refused.
TEST_F(NetTest, TlsTrustsTheSystemAuthoritiesOnEveryNewHandle) {
  struct Restore {
    ~Restore() { qm::net::SetSystemAuthoritiesForTesting(""); }
  } restore;
  const std::string url = std::string(kCdn) + "/demo/hello.txt";
  std::string body;
  SetServiceRouting(d_->address(), "");
  qm::net::SetSystemAuthoritiesForTesting(d_->ca_file());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Get(url, &body), 0);
    EXPECT_EQ(body, Catalogue("demo/hello.txt"));
    fs::path file = dir_ / ("s" + std::to_string(round) + ".txt");
    EXPECT_EQ(qm_curl_download_file(url.c_str(), file.c_str(), nullptr, 10, nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile(file), Catalogue("demo/hello.txt"));
  }
  EXPECT_EQ(d_->Requests("/demo/hello.txt").size(), 4u);
  qm::net::SetSystemAuthoritiesForTesting(d_->wrong_ca_file());
  EXPECT_EQ(Get(url, &body), -1);
  EXPECT_EQ(d_->Requests("/demo/hello.txt").size(), 4u);
}

// Answers kept in memory: up to the bound whole, beyond it (announced or
// not) a clean failure with nothing handed back.
TEST_F(NetTest, FetchIsBoundedInMemory) {
  const size_t limit = qm::net::kCurlGetLimit;
  struct Case {
    const char* what;
    uint64_t size;
    bool unannounced;
    int32_t rc;
  } cases[] = {
      {"at the bound", limit, false, 0},
      {"announced beyond it", uint64_t{limit} + 1, false, -1},
      {"streamed beyond it", uint64_t{limit} + (64u << 20), true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d_->ClearScenarios();
    d_->ClearLog();
    nlohmann::json s = {{"path", "/big/x"}, {"mode", "big"}, {"size", c.size}, {"unannounced", c.unannounced}};
    d_->Scenario(s.dump());
    char* content = nullptr;
    size_t length = 0;
    EXPECT_EQ(qm_curl_get((std::string(kCdn) + "/big/x").c_str(), 120, nullptr, &content, &length), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(content, nullptr);
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(content[length], '\0');
      EXPECT_EQ(content[length - 1], 'x');
    } else {
      EXPECT_EQ(content, nullptr);
    }
    qm_free(content);
  }
  // The streamed answer was given up early, not read to its end.
  auto reqs = d_->Requests("/big/x");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LT(reqs[0]["sent"].get<uint64_t>(), uint64_t{limit} + (64u << 20));
}

TEST_F(NetTest, SlowBodyHitsTheLowSpeedLimitAndTheTimeout) {
  qm::net::SetTransferLimits({5, 4000, 2});  // below 4000 bytes/s for 2 s
  d_->Scenario(R"({"path":"/demo/1m.bin","mode":"slow","rate":1000})");
  const std::string url = std::string(kCdn) + "/demo/1m.bin";
  fs::path target = dir_ / "slow.bin";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 0, nullptr, nullptr), -1);
  std::string body;
  EXPECT_EQ(Get(url, &body), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(PartFiles(dir_).empty());
  // The whole-transfer limit, with the speed limit out of the way.
  qm::net::SetTransferLimits({5, 1, 60});
  EXPECT_EQ(qm_curl_download_file(url.c_str(), target.c_str(), nullptr, 1, nullptr, nullptr), -1);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(NetTest, KilledDownloadLeavesNoFileUnderTheFinalName) {
  d_->Scenario(R"({"path":"/demo/4m.bin","mode":"slow","rate":200000})");
  fs::path target = dir_ / "4m.bin";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qm_curl_download_file((std::string(kCdn) + "/demo/4m.bin").c_str(), target.c_str(), nullptr, 60, nullptr, nullptr);
    _exit(0);
  }
  // Wait (bounded) until bytes have reached the part file, then kill.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& p : PartFiles(dir_)) writing = writing || fs::file_size(p) > 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(writing);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(NetTest, FetchHandsBackEveryByteAndTheErrorBody) {
  std::string body;
  EXPECT_EQ(Get(std::string(kCdn) + "/demo/1m.bin", &body), 0);
  EXPECT_EQ(body, Catalogue("demo/1m.bin"));  // random bytes, NULs included
  EXPECT_NE(body.find('\0'), std::string::npos);
  EXPECT_EQ(Get(std::string(kCdn) + "/demo/missing.bin", &body), -1);
  EXPECT_EQ(body, "no such file\n");
  char* content = nullptr;
  size_t length = 0;
  EXPECT_EQ(qm_curl_get(nullptr, 0, nullptr, &content, &length), -1);
  EXPECT_EQ(content, nullptr);
  // Nowhere to hand the body back: nothing is fetched.
  d_->ClearLog();
  const std::string url = std::string(kCdn) + "/demo/hello.txt";
  EXPECT_EQ(qm_curl_get(url.c_str(), 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qm_curl_get(url.c_str(), 0, nullptr, &content, nullptr), -1);
  EXPECT_EQ(qm_curl_get(url.c_str(), 0, nullptr, nullptr, &length), -1);
  EXPECT_EQ(content, nullptr);
  EXPECT_TRUE(d_->Requests("/demo/hello.txt").empty());
}

TEST_F(NetTest, DoubleServesByteRanges) {
  const std::string whole = Catalogue("demo/1m.bin");
  struct Case {
    const char* range;
    long status;
    std::string body;
  } cases[] = {
      {"10-19", 206, whole.substr(10, 10)},
      {"1048000-", 206, whole.substr(1048000)},
      {"-5", 206, whole.substr(whole.size() - 5)},
      {"2000000-", 416, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CURL* h = curl_easy_init();
    qm::net::HandleRouting keep;
    qm::net::PrepareHandle(h, keep);
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, (std::string(kCdn) + "/demo/1m.bin").c_str());
    curl_easy_setopt(h, CURLOPT_RANGE, c.range);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    EXPECT_EQ(status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// The routing given the way a user gives it: setting.ini next to the
// program's folder, and the environment overrides of one run.
TEST_F(NetTest, RoutingComesFromSettingIniAndTheEnvironmentOverridesIt) {
  fs::create_directories(dir_ / "out" / "Release");
  {
    std::ofstream ini(dir_ / "setting.ini");
    ini << "[Global]\r\nIsInInner=0\r\nServiceHosts=" << d_->address() << "\r\nServiceCAFile=" << d_->ca_file()
        << "\r\n";
  }
  setenv("QM_SETTINGS_EXE_PATH", (dir_ / "out" / "Release" / "Quillmarsh.exe").c_str(), 1);
  unsetenv("QM_SERVICE_HOSTS");
  unsetenv("QM_SERVICE_CA_FILE");
  SetServiceRouting("", "");
  qm::net::LoadServiceRouting();
  EXPECT_EQ(qm::net::ServiceAddress(), d_->address());
  EXPECT_EQ(qm::net::ServiceCaFile(), d_->ca_file());
  std::string body;
  EXPECT_EQ(Get(std::string(kCdn) + "/demo/hello.txt", &body), 0);
  EXPECT_EQ(body, Catalogue("demo/hello.txt"));

  // A closed port given for this run wins over the file.
  setenv("QM_SERVICE_HOSTS", "127.0.0.1:1", 1);
  qm::net::LoadServiceRouting();
  EXPECT_EQ(qm::net::ServiceAddress(), "127.0.0.1:1");
  EXPECT_EQ(Get(std::string(kCdn) + "/demo/hello.txt", &body), -1);
  unsetenv("QM_SERVICE_HOSTS");

  // Neither the file nor the run names an address: the names are never
  // looked up, they go to the same closed port.
  {
    std::ofstream ini(dir_ / "setting.ini");
    ini << "[Global]\r\nIsInInner=0\r\n";
  }
  qm::net::LoadServiceRouting();
  EXPECT_EQ(qm::net::ServiceAddress(), "127.0.0.1:1");
  EXPECT_EQ(Get(std::string(kCdn) + "/demo/hello.txt", &body), -1);
  unsetenv("QM_SETTINGS_EXE_PATH");
}

TEST(ServiceHostsTest, TableComesFromTheScripts) {
  // Every name is under the reserved domain, once.
  std::set<std::string> names;
  for (const auto& [kind, host] : qm::net::ServiceHostTable()) {
    EXPECT_TRUE(host.size() > 20 && host.substr(host.size() - 20) == ".quill-marsh.example") << host;
    EXPECT_TRUE(names.insert(host).second) << host;
  }
  for (const char* kind : {"token", "update", "patch", "patchlite", "editor", "api", "report"}) {
    EXPECT_FALSE(qm::net::ServiceHost(kind).empty()) << kind;
  }
  EXPECT_EQ(qm::net::CdnAuthServiceUrl(),
            "https://" + qm::net::ServiceHost("token") + "/file_mg/public/wcx/cdn_auth/cdn/get");
}

TEST(ServiceHostsTest, SignedDownloadPatterns) {
  const std::string stamp = "01-02-03-04-05_06-07-08-09-10";
  struct Case {
    std::string url;
    bool needs;
  } cases[] = {
      {"https://patch.quill-marsh.example/a/patch_" + stamp + ".wcxp", true},
      {"https://patch.quill-marsh.example/a/patch_" + stamp + "Xwcxp?x=1", true},  // the dot matches any character
      {"https://patchlite.quill-marsh.example/patch_" + stamp + ".lowp", true},
      {"https://editor.quill-marsh.example/mapeditor-01-02-03-04-05/mapeditor.install", true},
      {"https://patchXquill-marsh.example/patch_" + stamp + ".wcxp", false},  // the host's dots are literal
      {"https://cdn.quill-marsh.example/patch_" + stamp + ".wcxp", false},
      {"https://patch.quill-marsh.example/patch_01-02.wcxp", false},
      {"https://editor.quill-marsh.example/mapeditor-1-02-03-04-05/mapeditor.install", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::net::NeedsAuthenticatedUrl(c.url), c.needs) << c.url;
}

}  // namespace
