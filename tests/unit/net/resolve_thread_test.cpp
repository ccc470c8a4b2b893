// Lookups from six threads at once while the servers are replaced: one
// answer per name, the cache and the table never torn (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/exports_net.h"
#include "net/resolve.h"
#include "services/fake_dns.h"

using namespace qm::net;

namespace {

// "n<i>.dns.test", one of the names the double answers.
std::string TestName(int i) {
  std::string name = "n";
  name += std::to_string(i);
  name += ".dns.test";
  return name;
}

}  // namespace

TEST(ResolveThreads, SixtyFourLookupsFromSixThreads) {
  qm::test::FakeDns dns({"127.0.0.61=answer", "127.0.0.62=answer", "127.0.0.65=dead"});
  ASSERT_TRUE(dns.ok());
  ClearDnsCacheForTest();
  SetDnsQueryTimeout(1000);
  SetDnsServerTable({dns.server("127.0.0.61")});
  std::atomic<int> next{0}, wrong{0};
  std::atomic<bool> done{false};
  // A writer replaces the first server with another answering one and back.
  std::thread writer([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      qm_set_dns_server((i % 2 ? dns.server("127.0.0.62") : dns.server("127.0.0.61")).c_str(), nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < 64;) {
        // 16 names, each looked up four times: lookups race with the cache.
        const std::string host = TestName(i % 16);
        char buf[256];
        if (qm_resolve_ip(host.c_str(), buf, sizeof buf) != 0 ||
            (std::strcmp(buf, "10.0.0.61") != 0 && std::strcmp(buf, "10.0.0.62") != 0)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every name is answered from the cache from now on, all the same way.
  for (int i = 0; i < 16; ++i) {
    const std::string host = TestName(i);
    std::string a, b;
    ASSERT_TRUE(ResolveIpWithFallback(host, a));
    ASSERT_TRUE(ResolveIpWithFallback(host, b));
    EXPECT_EQ(a, b);
  }
  SetDnsServerTable({});
  SetDnsQueryTimeout(0);
}
