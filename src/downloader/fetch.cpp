/*
 * Fetches a URL over HTTP(S) into a string with a byte cap, using libcurl. Two environment
 * variables shape it: a CA file that is trusted and a "host:port" address that service host names
 * are sent to. RouteServiceUrl rewrites a URL with the same routing, and TrustServiceAuthority
 * sets the CA for OpenSSL's default lookup. Md5Hex and HexDigest turn digests into lower-case hex.
 */
#include "downloader/fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "downloader/protocol.h"

namespace qm::downloader {
namespace {

namespace proto = protocol;

// Passed to Write through CURLOPT_WRITEDATA. The overflow flag lets HttpGet tell a cap abort apart
// from other transfer errors.
struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t Write(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // Returning fewer bytes than were given makes libcurl stop the transfer with a write error. For
  // example, with max 100, a body of 90 and a 20-byte chunk, 110 exceeds the cap and the transfer
  // ends.
  if (s->body->size() + len > s->max) {
    s->overflow = true;
    return 0;
  }
  s->body->append(p, len);
  return len;
}

// Whether the host of `url` (as `u` holds it) is one of the service names,
// which QM_SERVICE_HOSTS routes; any other host is reached as named.
bool IsServiceHost(CURLU* u) {
  char* host = nullptr;
  bool service = false;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view hs(host);
    constexpr std::string_view suffix = ".quill-marsh.example";
    // At least one character must come before the suffix's dot, so "a.quill-marsh.example" matches
    // and ".quill-marsh.example" does not.
    service = hs.size() > suffix.size() && hs.substr(hs.size() - suffix.size()) == suffix;
  }
  curl_free(host);
  return service;
}

}  // namespace

bool HttpGet(const std::string& url, size_t max_bytes, std::string* body, int* code) {
  static std::once_flag once;
  // call_once makes libcurl's global setup run once, even when the first calls come from several
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body->clear();
  *code = 0;
  CURL* h = curl_easy_init();
  if (!h) {
    *code = CURLE_OUT_OF_MEMORY;
    return false;
  }
  Sink sink{body, max_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  // Keeps libcurl from using signals for its timeouts, because several threads may fetch at the
  // same time.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "R2UVadirod/1.0");
  if (const char* ca = std::getenv(proto::kEnvServiceCaFile); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_slist* connect_to = nullptr;
  if (const char* hosts = std::getenv(proto::kEnvServiceHosts); hosts && *hosts) {
    CURLU* u = curl_url();
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && IsServiceHost(u) &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      connect_to = curl_slist_append(connect_to, (std::string(host) + "::" + hosts).c_str());
    curl_free(host);
    curl_url_cleanup(u);
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The list is freed only after the handle is cleaned up, because the handle uses it until then.
  curl_slist_free_all(connect_to);
  if (rc != CURLE_OK) {
    *code = sink.overflow ? CURLE_FILESIZE_EXCEEDED : static_cast<int>(rc);
    return false;
  }
  // Because redirects are followed, this is the status of the last response.
  if (status < 200 || status > 299) {
    *code = static_cast<int>(status);
    return false;
  }
  return true;
}

std::string RouteServiceUrl(const std::string& url) {
  const char* hosts = std::getenv(proto::kEnvServiceHosts);
  if (!hosts || !*hosts) return url;
  std::string address(hosts);
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return url;
  std::string out = url;
  CURLU* u = curl_url();
  char* routed = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && IsServiceHost(u) &&
      curl_url_set(u, CURLUPART_HOST, address.substr(0, colon).c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_PORT, address.substr(colon + 1).c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &routed, 0) == CURLUE_OK)
    out = routed;
  curl_free(routed);
  curl_url_cleanup(u);
  return out;
}

void TrustServiceAuthority() {
  // The session verifies against OpenSSL's default paths: the file named by
  // SSL_CERT_FILE (else the system bundle) and the hashed folder (SSL_CERT_DIR,
  // else the system's, /etc/ssl/certs on Debian, which holds the same
  // authorities as the bundle). Naming the test authority as the file keeps
  // the system's authorities through the folder.
  const char* ca = std::getenv(proto::kEnvServiceCaFile);
  if (ca && *ca) ::setenv("SSL_CERT_FILE", ca, 1);
}

std::string Md5Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, md, &len, EVP_md5(), nullptr);
  // An MD5 digest is 16 bytes, which gives 32 hex digits.
  return HexDigest(md, len);
}

std::string HexDigest(const unsigned char* md, unsigned len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble comes first, so 0xAB becomes "ab".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace qm::downloader
