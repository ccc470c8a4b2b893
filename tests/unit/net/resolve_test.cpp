// Host resolution against fake DNS servers on 127.0.0.61-67 (never the
// system's resolver): answers, failures, fallback, time-outs and the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/exports_net.h"
#include "net/resolve.h"
#include "net/routing.h"
#include "net_test_support.h"
#include "services/fake_dns.h"

using namespace qm::net;
using qm::test::FakeDns;
using qm::test::TempLauncherTree;

namespace {

// Shared by every test of the suite; created once in SetUpTestSuite and deleted in
// TearDownTestSuite, so tests only read it.
FakeDns* g_dns = nullptr;

class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each entry gives a loopback address and how that fake behaves, so one table of servers can
    // mix answering, failing, silent and slow ones.
    g_dns = new FakeDns({"127.0.0.61=answer", "127.0.0.62=answer", "127.0.0.63=nxdomain", "127.0.0.64=silent",
                         "127.0.0.65=dead", "127.0.0.66=slow:3"});
  }
  static void TearDownTestSuite() {
    delete g_dns;
    g_dns = nullptr;
  }
  void SetUp() override {
    // Stops the test early if the fakes failed to start, rather than reporting lookup failures
    // that are really set-up failures.
    ASSERT_TRUE(g_dns && g_dns->ok()) << "the fake DNS servers did not start";
    ASSERT_TRUE(tree_.ok());
    // Clearing the cache first keeps an answer cached by an earlier test from hiding whether
    // servers were asked.
    ClearDnsCacheForTest();
    SetDnsQueryTimeout(400);
    SetAresServers(S("127.0.0.61"));
  }
  // Puts the table, the ares servers and the time-out back so no later test inherits the fakes.
  void TearDown() override {
    SetDnsServerTable({});
    SetAresServers("");
    SetDnsQueryTimeout(0);
  }
  static std::string S(const std::string& ip) { return g_dns->server(ip); }
  static int Asked(const std::string& name) {
    auto q = g_dns->Questions();
    return static_cast<int>(std::count_if(q.begin(), q.end(), [&](const std::string& l) {
      // A question line counts only if it ends with the name and a blank comes just before it, so
      // "q b.a.dns.test" is not counted for "a.dns.test".
      return l.size() > name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0 &&
             l[l.size() - name.size() - 1] == ' ';
    }));
  }
  // qm_resolve_ip into a 256-byte buffer, as the scripts call it.
  static std::pair<int32_t, std::string> Resolve(const char* host) {
    char buf[256];
    // The 'x' fill shows whether the call wrote a terminator; a failed lookup must still leave an
    // empty text.
    std::memset(buf, 'x', sizeof buf);
    int32_t rc = qm_resolve_ip(host, buf, sizeof buf);
    return {rc, buf};
  }

  TempLauncherTree tree_;
};

TEST_F(ResolveTest, FirstServerThatAnswersGivesTheLastARecord) {
  struct Case {
    std::vector<std::string> table;
    const char* host;
    const char* address;
    int query_lines;
  };
  const Case cases[] = {
      {{S("127.0.0.61")}, "a.dns.test", "10.0.0.61", 1},
      // A CNAME then two A records: the second A record.
      {{S("127.0.0.62")}, "two.dns.test", "10.2.2.2", 1},
      // Nothing listening, a text that is no address, NXDOMAIN: the next one.
      {{S("127.0.0.65"), "not-an-ip", S("127.0.0.63"), S("127.0.0.62")}, "b.dns.test", "10.0.0.62", 4},
      // A server slower than the time-out, and one that never answers.
      {{S("127.0.0.66"), S("127.0.0.64"), S("127.0.0.61")}, "c.dns.test", "10.0.0.61", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Each table entry tried logs one query line, including "not-an-ip": the third case has four
    // entries and four lines.
    SetDnsServerTable(c.table);
    const int before = tree_.CountInLog("resolveip query time[");
    auto [rc, text] = Resolve(c.host);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, c.address);
    EXPECT_EQ(tree_.CountInLog("resolveip query time[") - before, c.query_lines);
  }
  // One "get time" line per resolved name, however many servers were tried for it.
  EXPECT_EQ(tree_.CountInLog("resolveip get time:c.dns.test, "), 1);
}

TEST_F(ResolveTest, SevenFailuresLeaveAnEmptyTextAndNothingCached) {
  SetDnsServerTable(
      {S("127.0.0.63"), S("127.0.0.65"), S("127.0.0.63"), S("127.0.0.65"), S("127.0.0.63"), S("127.0.0.63"), "1.2.3"});
  for (int round = 1; round <= 2; ++round) {
    auto [rc, text] = Resolve("none.dns.test");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(tree_.CountInLog("resolveip query time["), 7 * round);
    EXPECT_EQ(tree_.CountInLog("resolveip get time:none.dns.test"), round);
    EXPECT_EQ(Asked("none.dns.test"), 4 * round);  // asked again: a failure is not kept
  }
  // An answer without any A record is a failure too.
  SetDnsServerTable({S("127.0.0.61"), "", "", "", "", "", ""});
  EXPECT_EQ(Resolve("aaaa.dns.test").first, 1);
}

TEST_F(ResolveTest, CachedAnswersNeedNoServerAndNoLogLine) {
  SetDnsServerTable({S("127.0.0.61")});
  EXPECT_EQ(Resolve("Cached.dns.test").second, "10.0.0.61");
  const int lines = tree_.CountInLog("resolveip");
  // Other servers now: the cache still answers, for the name as written.
  qm_set_dns_server(S("127.0.0.65").c_str(), nullptr, nullptr);
  EXPECT_EQ(Resolve("Cached.dns.test").second, "10.0.0.61");
  EXPECT_EQ(tree_.CountInLog("resolveip"), lines);
  EXPECT_EQ(Asked("Cached.dns.test"), 1);
  // Case counts: another name, another lookup (and now a failing one).
  EXPECT_EQ(Resolve("cached.dns.test").first, 1);
}

TEST_F(ResolveTest, ReplacingServersAndShortBuffers) {
  // An empty table falls back to the built-in servers, and a null argument keeps that entry as it
  // was.
  SetDnsServerTable({});
  qm_set_dns_server(nullptr, "1.1.1.1", nullptr);
  std::vector<std::string> t = DnsServerTable();
  EXPECT_EQ(t[0], BuiltInDnsServers()[0]);
  EXPECT_EQ(t[1], "1.1.1.1");
  EXPECT_EQ(t[2], BuiltInDnsServers()[2]);
  const std::string longest(63, '1'), too_long(64, '2');
  qm_set_dns_server(longest.c_str(), too_long.c_str(), "");
  t = DnsServerTable();
  EXPECT_EQ(t[0], longest);
  EXPECT_EQ(t[1], "1.1.1.1");
  EXPECT_EQ(t[2], "");

  SetDnsServerTable({S("127.0.0.61")});
  char small[8];
  std::memset(small, 'x', sizeof small);
  // Nine characters plus the terminator need 10 bytes; with 8 only the first byte is cleared.
  EXPECT_EQ(qm_resolve_ip("short.dns.test", small, 8), 1);  // "10.0.0.61" needs 10 bytes
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'x');
  char exact[10];
  EXPECT_EQ(qm_resolve_ip("short.dns.test", exact, 10), 0);
  EXPECT_STREQ(exact, "10.0.0.61");
  EXPECT_EQ(qm_resolve_ip("short.dns.test", small, 0), -1);
  EXPECT_EQ(qm_resolve_ip(nullptr, small, 8), -1);
  EXPECT_EQ(qm_resolve_ip("short.dns.test", nullptr, 8), -1);
}

TEST_F(ResolveTest, OneOffLookupThroughTheOverriddenSystemServers) {
  char buf[65] = {};
  // Buffer sizes below 23 are refused with -1.
  EXPECT_EQ(qm_ares_query("x.dns.test", buf, 22), -1);
  EXPECT_EQ(qm_ares_query(nullptr, buf, 65), -1);
  EXPECT_EQ(qm_ares_query("x.dns.test", buf, 23), 0);
  EXPECT_STREQ(buf, "10.0.0.61");
  std::strcpy(buf, "untouched");
  // A failed one-off lookup still returns 0, leaves the buffer as it was and logs once.
  EXPECT_EQ(qm_ares_query("none.dns.test", buf, 23), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(tree_.CountInLog("Failed to lookup "), 1);
}

TEST_F(ResolveTest, ServersComeFromTheSettingsFile) {
  // The start-up step reads setting.ini next to the launcher's folder.
  std::ofstream(tree_.root() / "setting.ini") << "[Global]\r\nDnsServers=" << S("127.0.0.65") << ", " << S("127.0.0.62")
                                              << "\r\nAresServers=" << S("127.0.0.62") << "\r\n";
  const std::string exe = (tree_.root() / "out/Release/Quillmarsh.exe").string();
  // The variable is set only around LoadServiceRouting so it cannot leak into other tests.
  setenv("QM_SETTINGS_EXE_PATH", exe.c_str(), 1);
  LoadServiceRouting();
  unsetenv("QM_SETTINGS_EXE_PATH");
  std::vector<std::string> t = DnsServerTable();
  EXPECT_EQ(t[0], S("127.0.0.65"));
  EXPECT_EQ(t[1], S("127.0.0.62"));
  EXPECT_EQ(t[2], BuiltInDnsServers()[2]);
  // The first listed server is dead, so the answer comes from the second, 127.0.0.62.
  EXPECT_EQ(Resolve("setting.dns.test").second, "10.0.0.62");
  char buf[32] = {};
  EXPECT_EQ(qm_ares_query("ares.dns.test", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.0.0.62");
}

}  // namespace
