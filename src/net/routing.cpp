#include "net/routing.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/codepage.h"
#include "platform/path.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "runtime/profile.h"

namespace qm::net {

struct Routing {
  std::string address;
  std::string ca_file;
  std::vector<X509*> authorities;
  curl_slist* connect_to = nullptr;

  Routing() = default;
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;
  ~Routing() {
    for (X509* c : authorities) X509_free(c);
    curl_slist_free_all(connect_to);
  }
};

namespace {

std::mutex g_lock;
std::shared_ptr<const Routing> g_routing = std::make_shared<Routing>();
TransferLimits g_limits;

std::vector<X509*> ReadAuthorities(const std::string& path) {
  std::vector<X509*> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.push_back(c);
  std::fclose(f);
  ERR_clear_error();
  return out;
}

// Adds the service authorities to the handle's certificate store (the
// library has loaded the system's by then).
CURLcode AddAuthorities(CURL*, void* ssl_ctx, void* data) {
  const auto* routing = static_cast<const Routing*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : routing->authorities) X509_STORE_add_cert(store, c);  // a duplicate is no error
  ERR_clear_error();
  return CURLE_OK;
}

std::string SettingOrEnvironment(const char* key, const char* variable) {
  if (const char* env = std::getenv(variable); env && *env) return env;
  std::string path = qm::cp::Utf16ToGbk(SettingsFilePath());
  std::string gbk = ProfileGetString("Global", key, "", path, 1024);
  return gbk.empty() ? std::string() : ToSystemPath(gbk);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ServiceHostTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
#include "net/service_hosts.inc"
  };
  return table;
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
    routing->authorities = ReadAuthorities(ca_file);
    ok = !routing->authorities.empty();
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

void LoadServiceRouting() {
  std::string address = SettingOrEnvironment("ServiceHosts", "QM_SERVICE_HOSTS");
  std::string ca_file = SettingOrEnvironment("ServiceCAFile", "QM_SERVICE_CA_FILE");
  // Only an "ip:port" (or "name:port") text is an address.
  size_t colon = address.rfind(':');
  if (!address.empty() && (colon == std::string::npos || colon == 0 || colon + 1 == address.size())) {
    LogPrintf("ServiceHosts setting ignored: %s", address.c_str());
    address.clear();
  }
  bool ok = SetServiceRouting(address, ca_file);
  if (!address.empty()) LogPrintf("service hosts go to %s", address.c_str());
  if (!ca_file.empty()) {
    LogPrintf(ok ? "service authority from %s" : "service authority file gives no certificate: %s", ca_file.c_str());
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

TransferLimits GetTransferLimits() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_limits;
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
  if (!routing->authorities.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddAuthorities);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Routing*>(routing));
  }
  if (routing->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, routing->connect_to);
}

void NetGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace qm::net
