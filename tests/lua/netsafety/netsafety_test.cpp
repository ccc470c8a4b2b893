// The net module and the transfers on the workers of the real launcher,
// offscreen, against the services double serving hostile answers: the
// service authority is trusted for the service host names only; redirects
// never go from https to http nor off the service hosts; an answer kept in
// memory is bounded; signed addresses never reach the log, and the cache
// folder and its log are the user's alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "lua/common/suite_run.h"
#include "net/transfer.h"
#include "services/services_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain TCP listener on loopback that nothing should ever reach.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  int Accepted() {
    int n = 0;
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct NetRun : qm::test::SuiteRun {
  qm::test::ServicesDouble services;
  Listener listener;
  nlohmann::json requests;
  mode_t cache_mode = 0, log_mode = 0;
};

qm::test::SuitePlan Plan(NetRun& r) {
  qm::test::SuitePlan plan;
  plan.folder = "netsafety";
  plan.suites = {{"net_speed", "PATCH_THREAD"},
                 {"net_trust", "PATCH_THREAD"},
                 {"net_redirect", "PATCH_THREAD"},
                 {"net_bounds", "PATCH_THREAD"},
                 {"net_signed", "PATCH_THREAD"}};
  plan.each = 120000ms;
  plan.bound = 240s;
  plan.prepare = [&r](const fs::path& res) -> std::string {
    if (!r.services.ok() || r.listener.port == 0) return "services double or listener did not start";
    std::ofstream(res / "tests/netsafety_env.lua", std::ios::binary)
        << "return { double = \"" << r.services.address() << "\" }\n";
    std::ofstream(r.root.root() + "/setting.ini", std::ios::binary)
        << "[Global]\r\nIsInInner=0\r\nServiceHosts=" << r.services.address()
        << "\r\nServiceCAFile=" << r.services.ca_file() << "\r\n";
    r.root.SetEnv("QM_SERVICE_HOSTS", std::nullopt);
    r.root.SetEnv("QM_SERVICE_CA_FILE", std::nullopt);
    // A cache folder and a log as an earlier launcher left them: readable
    // by everyone.
    fs::create_directories(r.root.cache());
    chmod(r.root.cache().c_str(), 0755);
    std::ofstream(r.root.cache() + "qm_0.log") << "an earlier run\n";
    chmod((r.root.cache() + "qm_0.log").c_str(), 0644);

    const std::string trap = "127.0.0.1:" + std::to_string(r.listener.port);
    auto redirect = [&](const char* host, const char* path, const std::string& location) {
      nlohmann::json s = {{"host", host}, {"path", path}, {"mode", "redirect"}, {"location", location}};
      r.services.Scenario(s.dump());
    };
    redirect("cdn.quill-marsh.example", "/redir/ok", "https://oss1.quill-marsh.example/demo/hello.txt");
    redirect("cdn.quill-marsh.example", "/redir/down", "http://" + trap + "/stolen");
    redirect("cdn.quill-marsh.example", "/redir/off", "https://" + trap + "/stolen");
    redirect("cdn.quill-marsh.example", "/redir/chain", "https://oss1.quill-marsh.example/redir/chain2");
    redirect("oss1.quill-marsh.example", "/redir/chain2", "http://" + trap + "/stolen");
    nlohmann::json big = {
        {"path", "/big/announced"}, {"mode", "big"}, {"size", static_cast<uint64_t>(qm::net::kCurlGetLimit) + 1}};
    r.services.Scenario(big.dump());
    r.services.ClearLog();
    return {};
  };
  plan.before_stop = [&r](pid_t) {
    r.cache_mode = Mode(r.root.cache());
    r.log_mode = Mode(r.root.cache() + "qm_0.log");
  };
  plan.after_stop = [&r] {
    r.requests = r.services.Log();
    r.services.Stop();
  };
  return plan;
}

NetRun* TheRun() { return qm::test::RunOnce(Plan); }

bool AnyRequest(const nlohmann::json& requests, const std::function<bool(const nlohmann::json&)>& match) {
  for (const auto& q : requests) {
    if (match(q)) return true;
  }
  return false;
}

TEST(NetSafety, TheServiceAuthorityVouchesForTheServiceHostsOnly) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net_trust");
  // Refused in the handshake: no request by address ever reached the double.
  EXPECT_FALSE(AnyRequest(r->requests, [](const nlohmann::json& q) {
    return q.value("host", "").rfind("127.0.0.1", 0) == 0;
  })) << r->requests.dump(1);
}

TEST(NetSafety, TheSpeedCheckOfAFreshInstallationMeasures) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net_speed");
}

TEST(NetSafety, RedirectsStayOnHttpsAndOnTheServiceHosts) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net_redirect");
  EXPECT_EQ(r->listener.Accepted(), 0) << "a redirect was followed to the trap";
  EXPECT_NE(r->log.find("net.HttpHead: redirect to 127.0.0.1 not followed (from https to another scheme)"),
            std::string::npos)
      << r->log;
  EXPECT_NE(r->log.find("net.HttpHead: redirect to 127.0.0.1 not followed (off the service hosts)"), std::string::npos);
}

TEST(NetSafety, AnAnswerBeyondTheBoundFailsCleanly) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net_bounds");
  EXPECT_NE(r->log.find("Curl failed: answer longer than " + std::to_string(qm::net::kCurlGetLimit) + " bytes"),
            std::string::npos)
      << r->log;
}

TEST(NetSafety, SignedAddressesNeverReachTheLogAndTheCacheIsPrivate) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  qm::test::ExpectSuite(r, "net_signed");
  // The double signed both addresses and was asked for them signed.
  bool signed_get = AnyRequest(r->requests, [](const nlohmann::json& q) {
    return q.value("host", "") == "patch.quill-marsh.example" &&
           q.value("query", "").find("auth_key=") != std::string::npos;
  });
  EXPECT_TRUE(signed_get) << r->requests.dump(1);
  EXPECT_NE(r->log.find("signed downloads done"), std::string::npos);
  EXPECT_EQ(r->log.find("auth_key"), std::string::npos) << r->log;
  EXPECT_NE(r->log.find("get authenticate url succeed :https://patch.quill-marsh.example/demo/"
                        "patch_01-02-03-04-05_01-02-03-04-06.wcxp?..."),
            std::string::npos)
      << r->log;
  EXPECT_EQ(r->cache_mode, 0700u);
  EXPECT_EQ(r->log_mode, 0600u);
  EXPECT_NE(r->log.find("an earlier run"), std::string::npos);  // the log was kept, only its mode changed
}

}  // namespace
