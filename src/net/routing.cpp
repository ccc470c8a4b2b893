#include "net/routing.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/authority.h"
#include "net/resolve.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace qm::net {

struct Routing {
  std::string address;
  std::string ca_file;
  // The authorities as PEM text. Each handle parses its own certificates:
  // OpenSSL fills caches inside a certificate object as stores use it, so
  // one object is never shared between transfers on different threads.
  std::string authorities_pem;
  curl_slist* connect_to = nullptr;

  Routing() = default;
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;
  ~Routing() { curl_slist_free_all(connect_to); }
};

namespace {

std::mutex g_lock;
std::shared_ptr<const Routing> g_routing = std::make_shared<Routing>();
TransferLimits g_limits;

// Calls `take` with each certificate of the PEM text (freed after).
template <typename F>
int ForEachCertificate(const std::string& pem, F take) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    take(c);
    X509_free(c);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

// The certificates of the file as PEM text; empty when it holds none.
std::string ReadAuthorities(const std::string& path) {
  FILE* f = platform::FopenRegularFile(path.c_str(), "rb");
  if (!f) return {};
  std::string pem;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && pem.size() < (1u << 20)) pem.append(buf, n);
  std::fclose(f);
  return ForEachCertificate(pem, [](X509*) {}) > 0 ? pem : std::string();
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The chain check of every TLS connection of a handle: the system's
// authorities first; when they refuse and the connection is to a service
// host name (the server name the library sent; an address sends none), the
// service authorities alone. The service authority is never trusted for any
// other host.
int VerifyChain(X509_STORE_CTX* ctx, void* data) {
  if (X509_verify_cert(ctx) == 1) return 1;
  const auto* routing = static_cast<const Routing*>(data);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (!name || !IsServiceHostName(name)) return 0;
  std::unique_ptr<STACK_OF(X509), StackFree> authorities(sk_X509_new_null());
  if (!authorities) return 0;
  ForEachCertificate(routing->authorities_pem, [&](X509* c) {
    if (X509_up_ref(c) == 1) sk_X509_push(authorities.get(), c);
  });
  if (!VerifiesUpToAuthorities(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx), authorities.get(),
                               name)) {
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// The system's authorities: the certificates of the library's default
// bundle (CURLINFO_CAINFO), read once per process. The library would read
// and decode the whole bundle again for every new handle's connection (some
// 150 certificates, tens of milliseconds of processor time each time); a
// connection's store now takes these, already decoded. Empty when the
// bundle cannot be read: the library then reads it itself, as before.
struct CertificateList {
  std::vector<X509*> certs;
  CertificateList() = default;
  CertificateList(const CertificateList&) = delete;
  CertificateList& operator=(const CertificateList&) = delete;
  ~CertificateList() {
    for (X509* c : certs) X509_free(c);
  }
};

std::shared_ptr<const CertificateList> ReadBundle(const char* path) {
  auto list = std::make_shared<CertificateList>();
  if (FILE* f = path ? platform::FopenRegularFile(path, "rb") : nullptr) {
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) list->certs.push_back(c);
    std::fclose(f);
  }
  ERR_clear_error();
  return list;
}

std::mutex g_system_lock;
std::shared_ptr<const CertificateList> g_system;  // read at the first handle's preparation

std::shared_ptr<const CertificateList> SystemAuthorities(const char* bundle) {
  std::lock_guard<std::mutex> lock(g_system_lock);
  if (!g_system) g_system = ReadBundle(bundle);
  return g_system;
}

// A new connection's TLS context: the system's authorities go into its own
// store (the library reads no bundle for it), and with service authorities
// configured, the chain check goes on it.
CURLcode PrepareTlsContext(CURL*, void* ssl_ctx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (X509_STORE* store = SSL_CTX_get_cert_store(ctx)) {
    std::shared_ptr<const CertificateList> system;
    {
      std::lock_guard<std::mutex> lock(g_system_lock);
      system = g_system;  // read by the handle's preparation
    }
    if (system)
      for (X509* c : system->certs) X509_STORE_add_cert(store, c);
    ERR_clear_error();
  }
  const auto* routing = static_cast<const Routing*>(data);
  if (!routing->authorities_pem.empty()) SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, data);
  return CURLE_OK;
}

std::string SettingOrEnvironment(const char* key, const char* variable) {
  if (const char* env = std::getenv(variable); env && *env) return env;
  std::string gbk = runtime::GetSetting(key, "", 1024);
  return gbk.empty() ? std::string() : platform::ToSystemPath(gbk);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ServiceHostTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
#include "net/service_hosts.inc"
  };
  return table;
}

bool IsServiceHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the absolute form of a name
  for (const auto& [kind, name] : ServiceHostTable()) {
    if (EqualsIgnoringAsciiCase(host, name)) return true;
  }
  return false;
}

std::string ServiceHost(const std::string& kind) {
  for (const auto& [k, host] : ServiceHostTable()) {
    if (k == kind) return host;
  }
  return {};
}

bool SetServiceRouting(const std::string& address, const std::string& ca_file) {
  auto routing = std::make_shared<Routing>();
  routing->address = address;
  routing->ca_file = ca_file;
  bool ok = true;
  if (!ca_file.empty()) {
    routing->authorities_pem = ReadAuthorities(ca_file);
    ok = !routing->authorities_pem.empty();
  }
  if (!address.empty()) {
    for (const auto& [kind, host] : ServiceHostTable()) {
      // Any port of the name goes to the address.
      std::string entry = host + "::" + address;
      curl_slist* next = curl_slist_append(routing->connect_to, entry.c_str());
      if (next) routing->connect_to = next;
    }
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_routing = std::move(routing);
  return ok;
}

constexpr const char kNoServiceAddress[] = "127.0.0.1:1";

void LoadServiceRouting() {
  std::string address = SettingOrEnvironment("ServiceHosts", "QM_SERVICE_HOSTS");
  std::string ca_file = SettingOrEnvironment("ServiceCAFile", "QM_SERVICE_CA_FILE");
  // Only an "ip:port" (or "name:port") text is an address.
  size_t colon = address.rfind(':');
  if (!address.empty() && (colon == std::string::npos || colon == 0 || colon + 1 == address.size())) {
    runtime::LogPrintf("ServiceHosts setting ignored: %s", address.c_str());
    address.clear();
  }
  if (address.empty()) {
    // The service names live under a reserved domain that no resolver
    // knows; asking one would only send the names off this machine. Without
    // an address they go to a closed loopback port and every call fails at
    // once.
    address = kNoServiceAddress;
    runtime::LogPrintf("ServiceHosts not set: service calls fail without a lookup");
  }
  bool ok = SetServiceRouting(address, ca_file);
  // The DNS servers of the launcher's own lookups are network settings too.
  LoadDnsSettings();
  runtime::LogPrintf("service hosts go to %s", address.c_str());
  if (!ca_file.empty()) {
    runtime::LogPrintf(ok ? "service authority from %s" : "service authority file gives no certificate: %s",
                       ca_file.c_str());
  }
}

std::string ServiceAddress() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_routing->address;
}

std::string ServiceCaFile() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_routing->ca_file;
}

void SetTransferLimits(const TransferLimits& limits) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_limits = limits;
}

void PrepareHandle(CURL* h, HandleRouting& keep) {
  TransferLimits limits;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    keep.routing = g_routing;
    limits = g_limits;
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const Routing* routing = keep.routing.get();
  char* bundle = nullptr;
  bool shared = curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && !SystemAuthorities(bundle)->certs.empty();
  if (shared) curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  if (shared || !routing->authorities_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &PrepareTlsContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Routing*>(routing));
  }
  if (routing->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, routing->connect_to);
}

size_t AppendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void SetSystemAuthoritiesForTesting(const std::string& bundle) {
  std::shared_ptr<const CertificateList> list = bundle.empty() ? nullptr : ReadBundle(bundle.c_str());
  std::lock_guard<std::mutex> lock(g_system_lock);
  g_system = std::move(list);
}

void NetGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace qm::net
