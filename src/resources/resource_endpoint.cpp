#include "resources/resource_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "resources/resource_scheme.h"
#include "runtime/log.h"

namespace qm::resources {
namespace {

bool SecretMatches(const char* given, const std::string& secret) {
  if (!given) return false;
  size_t n = strlen(given);
  unsigned char diff = n == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i < n ? i : 0] ^ secret[i]);
  return diff == 0;
}

std::string RandomSecret() {
  unsigned char raw[24];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) abort();  // no randomness: refuse to run with a guessable secret
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// The endpoint decodes addresses itself; the server library must hand over
// the path as it came.
size_t KeepUrlAsIs(void*, MHD_Connection*, char* s) { return strlen(s); }

MHD_Result Queue(MHD_Connection* connection, int status, MHD_Response* response) {
  MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return rc;
}

MHD_Result QueueEmpty(MHD_Connection* connection, int status) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  return Queue(connection, status, response);
}

void FreeVector(void* cls) { delete static_cast<std::vector<uint8_t>*>(cls); }
void FreePin(void* cls) { delete static_cast<std::shared_ptr<const void>*>(cls); }

}  // namespace

struct ResourceEndpoint::Impl {
  mutable std::mutex mutex;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  std::string secret;

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char*, size_t*, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    // First call for a request: headers only. Answer at the second.
    if (*con_cls == nullptr) {
      *con_cls = self;
      return MHD_YES;
    }
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return QueueEmpty(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
    if (!SecretMatches(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kResourceSecretHeader),
                       self->secret))
      return QueueEmpty(connection, MHD_HTTP_FORBIDDEN);

    const char* host_header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    std::string host = host_header ? host_header : "";
    if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host != "quill-marsh" && host != "quill-marsh-cache") return QueueEmpty(connection, MHD_HTTP_NOT_FOUND);
    std::string_view path = url ? url : "";
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    std::string address = "http://" + host + "/" + std::string(path);

    const char* range_value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    std::string range = range_value ? range_value : "";
    ResourceResponse answer = HandleResourceRequest(address, range_value ? &range : nullptr);

    MHD_Response* response = nullptr;
    if (answer.status == 404) return QueueEmpty(connection, MHD_HTTP_NOT_FOUND);
    if (answer.fd >= 0) {
      response = MHD_create_response_from_fd64(answer.fd_size, answer.fd);
      if (response) answer.fd = -1;  // the response closes it
    } else if (answer.view && answer.pin) {
      // An archive entry: the response keeps the archive alive until sent.
      auto* pin = new std::shared_ptr<const void>(std::move(answer.pin));
      response = MHD_create_response_from_buffer_with_free_callback_cls(
          answer.view_size, const_cast<uint8_t*>(answer.view), FreePin, pin);
      if (!response) delete pin;
    } else if (answer.view) {
      response = MHD_create_response_from_buffer(answer.view_size, const_cast<uint8_t*>(answer.view),
                                                 MHD_RESPMEM_PERSISTENT);
    } else {
      auto* body = new std::vector<uint8_t>(std::move(answer.owned));
      response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), FreeVector,
                                                                        body);
      if (!response) delete body;
    }
    if (!response) return MHD_NO;
    if (!answer.mime.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.mime.c_str());
    for (const auto& [name, value] : answer.headers) {
      // The server library writes Content-Length from the body itself.
      if (name == "Content-Length") continue;
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    return Queue(connection, answer.status, response);
  }
};

ResourceEndpoint::ResourceEndpoint() : impl_(std::make_unique<Impl>()) {}

ResourceEndpoint::~ResourceEndpoint() { Stop(); }

bool ResourceEndpoint::Start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->daemon) return true;
  impl_->secret = RandomSecret();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  impl_->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::OnRequest,
      impl_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_THREAD_POOL_SIZE,
      4u, MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_UNESCAPE_CALLBACK,
      &KeepUrlAsIs, nullptr, MHD_OPTION_END);
  if (!impl_->daemon) {
    impl_->secret.clear();
    LogPrintf("resource endpoint: cannot listen on 127.0.0.1");
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl_->port = info ? info->port : 0;
  LogPrintf("resource endpoint: listening on 127.0.0.1:%u", static_cast<unsigned>(impl_->port));
  return true;
}

void ResourceEndpoint::Stop() {
  MHD_Daemon* daemon;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    daemon = impl_->daemon;
    impl_->daemon = nullptr;
    impl_->port = 0;
  }
  if (daemon) MHD_stop_daemon(daemon);
}

bool ResourceEndpoint::running() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->daemon != nullptr;
}

uint16_t ResourceEndpoint::port() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->port;
}

std::string ResourceEndpoint::secret() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->secret;
}

ResourceEndpoint& SharedResourceEndpoint() {
  static ResourceEndpoint* endpoint = new ResourceEndpoint();  // lives until exit
  return *endpoint;
}

}  // namespace qm::resources

bool StartResourceEndpoint() { return qm::resources::SharedResourceEndpoint().Start(); }
uint16_t ResourceEndpointPort() { return qm::resources::SharedResourceEndpoint().port(); }
std::string ResourceEndpointSecret() { return qm::resources::SharedResourceEndpoint().secret(); }
const char* ResourceSecretHeaderName() { return qm::resources::kResourceSecretHeader; }

std::string ResourceHostResolverRules() {
  uint16_t port = ResourceEndpointPort();
  if (port == 0) return std::string();
  std::string where = "127.0.0.1:" + std::to_string(port);
  return "MAP quill-marsh " + where + ", MAP quill-marsh-cache " + where;
}
