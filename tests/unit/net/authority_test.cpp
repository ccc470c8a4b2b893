// The engine's check of refused certificates: the double's real chain, and
// chains that must not pass.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "net/authority.h"
#include "net/routing.h"
#include "services/services_double.h"

namespace fs = std::filesystem;

namespace {

// The certificates of a PEM file, DER each.
std::vector<std::string> DerChain(const std::string& pem) {
  std::vector<std::string> out;
  FILE* f = std::fopen(pem.c_str(), "rb");
  if (!f) return out;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(c);
  }
  std::fclose(f);
  return out;
}

TEST(AuthorityTest, OnlyAChainVerifiedUpToTheServiceAuthorityForItsHost) {
  qm::test::ServicesDouble d;  // makes the state folder's certificates
  ASSERT_TRUE(d.ok());
  const std::string state = d.state_dir();
  d.Stop();
  std::vector<std::string> chain = DerChain(state + "/chain.pem");  // the server's, then the authority
  ASSERT_EQ(chain.size(), 2u);
  std::vector<std::string> leaf_only(chain.begin(), chain.begin() + 1);

  // A certificate for the same names, self-signed, with the real authority
  // appended: the chain "ends" at it but was never signed by it.
  fs::path tmp = fs::temp_directory_path() / ("qm_forged_" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "'/CN=*.quill-marsh.example' -addext 'subjectAltName=DNS:*.quill-marsh.example' -keyout " +
      (tmp / "k.pem").string() + " -out " + (tmp / "c.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> forged = DerChain((tmp / "c.pem").string());
  forged.push_back(chain[1]);
  fs::remove_all(tmp);

  const std::string ca = state + "/ca.pem";
  struct Case {
    const char* name;
    const std::vector<std::string>* chain;
    std::string host;
    std::string ca_file;
    bool accepted;
  } cases[] = {
      {"the double's chain", &chain, "api.quill-marsh.example", ca, true},
      {"its certificate alone", &leaf_only, "cdn.quill-marsh.example", ca, true},
      {"the loopback address it carries", &chain, "127.0.0.1", ca, true},
      {"a name it does not carry", &chain, "www.elsewhere.test", ca, false},
      {"two labels below the wildcard", &chain, "a.b.quill-marsh.example", ca, false},
      {"another authority named", &chain, "api.quill-marsh.example", state + "/wrong-ca.pem", false},
      {"no authority named", &chain, "api.quill-marsh.example", "", false},
      {"a forged chain ending at the authority", &forged, "api.quill-marsh.example", ca, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::net::ChainEndsAtAuthority(*c.chain, c.host, c.ca_file), c.accepted) << c.name;
  }
  EXPECT_FALSE(qm::net::ChainEndsAtAuthority({}, "api.quill-marsh.example", ca));

  // As the engine asks it: the routing's authority, for service host names
  // only, whatever names the certificate carries.
  qm::net::SetServiceRouting("", ca);
  const struct {
    const char* host;
    bool accepted;
  } service_cases[] = {
      {"api.quill-marsh.example", true},       {"CDN.Quill-Marsh.example", true}, {"127.0.0.1", false},
      {"unlisted.quill-marsh.example", false}, {"quill-marsh.example", false},
  };
  for (const auto& c : service_cases) {
    EXPECT_EQ(qm::net::ChainEndsAtServiceAuthority(chain, c.host), c.accepted) << c.host;
  }
  qm::net::SetServiceRouting("", "");
  EXPECT_FALSE(qm::net::ChainEndsAtAuthority({"not a certificate"}, "api.quill-marsh.example", ca));

  // A FIFO named as the authority file is refused at once, by the check and
  // by the routing (whose open would otherwise wait for a writer).
  fs::path fifo_dir = fs::temp_directory_path() / ("qm_ca_fifo_" + std::to_string(getpid()));
  fs::create_directories(fifo_dir);
  const std::string fifo = (fifo_dir / "ca.pem").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(qm::net::ChainEndsAtAuthority(chain, "api.quill-marsh.example", fifo));
  EXPECT_FALSE(qm::net::SetServiceRouting("", fifo));
  qm::net::SetServiceRouting("", "");
  fs::remove_all(fifo_dir);
}

}  // namespace
