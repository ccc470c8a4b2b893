#include "resources/resource_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "resources/resource_scheme.h"
#include "resources/resource_store.h"
#include "runtime/log.h"

namespace qm::resources {
namespace {

// A new connection must bring a request that carries the secret within this
// time, or it is closed: any local process can connect, and one that
// trickles its header a byte at a time would otherwise hold a connection for
// as long as it likes (the library's idle timeout restarts at every byte).
constexpr std::chrono::milliseconds kFirstRequestDeadline{5000};
// Idle time after which the library closes a connection (the engine's
// keep-alive connections between loads).
constexpr unsigned kIdleTimeoutSeconds = 60;
// Unsent bytes a connection's socket may hold before it stops taking more
// (TCP_NOTSENT_LOWAT): the server library sends a large file 128 KiB per
// sendfile, and without a bound each call queues more behind a full receive
// window, up to the 4 MiB send buffer; that backlog then goes out from the
// reader's side, in its acknowledgements, on the reader's processors (the
// engine's, on a player's two cores). With the bound, each step is sent by
// our own thread as the window opens.
constexpr int kUnsentBytesBound = 128 * 1024;
// Memory of one connection: its request's head as read and parsed, and the
// head of its answer (bodies are sent from their own buffers or
// descriptors). The library clears the whole of it between the requests of
// a keep-alive connection, which at its default size showed as the largest
// single cost of a small answer; this size still takes a browser's request
// with a few kilobytes of address and cookies.
constexpr size_t kConnectionMemory = 16 * 1024;
// Descriptors the endpoint leaves to the rest of the launcher, and the most
// it asks the system for.
constexpr rlim_t kDescriptorsWanted = 65536;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Raises the soft limit on open descriptors to the hard limit (at most
// kDescriptorsWanted) and answers how many connections the endpoint may
// hold: three quarters of the limit, the rest stays for the launcher.
unsigned ConnectionLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
  rlim_t wanted = std::min(rl.rlim_max, kDescriptorsWanted);
  if (rl.rlim_cur < wanted) {
    rlimit raised = rl;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t limit = rl.rlim_cur - rl.rlim_cur / 4;
  return static_cast<unsigned>(std::clamp<rlim_t>(limit, 64, 49152));
}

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

// An answer to a request without the secret also ends the connection, so a
// stranger never keeps one beyond its first request.
// Whether an If-None-Match value names tag ("*" or a list of validators,
// weak ones compared weakly as the engine sends them back).
bool IfNoneMatchHolds(std::string_view held, const std::string& tag) {
  size_t pos = 0;
  while (pos < held.size()) {
    while (pos < held.size() && (held[pos] == ' ' || held[pos] == '\t' || held[pos] == ',')) ++pos;
    size_t end = held.find(',', pos);
    if (end == std::string_view::npos) end = held.size();
    std::string_view one = held.substr(pos, end - pos);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*") return true;
    if (one.size() > 2 && one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (!one.empty() && one == tag) return true;
    pos = end + 1;
  }
  return false;
}

// How long the engine may keep a compiled-in file it was sent while the
// compiled-in files stay for the run: longer than any run. The answer varies
// by the generation the engine's requests carry (kUiGenerationHeader), so a
// run of another build, or one where loose files or an archive may take the
// compiled-in files' place, never takes a kept answer unasked: it asks again
// with the validator, which names the bytes and the build.
constexpr char kKeptForTheRun[] = "max-age=31536000";

// The caching headers of an answer (and of its 304): a file without a
// validator (loose, archive entry, cache file) is not kept by the engine at
// all: it would write it into its disk cache again at each start. Compiled-in
// files carry one. While they stay for the run, the engine keeps them for the
// run and a layer's frame takes the scripts, style sheets and the font the
// main page has decoded already (with their compiled code) without a request;
// else they are asked again at each use and a 304 rewrites no body.
void AddCachingHeaders(MHD_Response* response, bool tagged, bool fresh_for_run) {
  if (tagged && fresh_for_run) {
    MHD_add_response_header(response, "Cache-Control", kKeptForTheRun);
    MHD_add_response_header(response, "Vary", kUiGenerationHeader);
  } else {
    MHD_add_response_header(response, "Cache-Control", tagged ? "no-cache" : "no-store");
  }
}

MHD_Result QueueEmpty(MHD_Connection* connection, int status, bool trusted) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  if (!trusted) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(connection, status, response);
}

// One accepted connection. deadline_ms: when the sweeper closes it unless a
// request with the secret came first; 0 once one did.
struct Peer {
  int fd;
  std::atomic<int64_t> deadline_ms;
};

// Files up to this size are read into memory and sent together with the
// head; larger ones are sent from the descriptor (sendfile).
constexpr uint64_t kReadWholeUpTo = 64 * 1024;

// size bytes of fd from offset in a buffer the response frees (not cleared
// first: the read fills it). A file that shrank meanwhile gives the bytes
// that were there.
MHD_Response* SmallFileResponse(int fd, uint64_t offset, uint64_t size) {
  auto* bytes = static_cast<char*>(malloc(size ? size : 1));
  if (!bytes) return nullptr;
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(got, bytes, &free, bytes);
  if (!response) free(bytes);
  return response;
}

void FreeVector(void* cls) { delete static_cast<std::vector<uint8_t>*>(cls); }
void FreePin(void* cls) { delete static_cast<std::shared_ptr<const void>*>(cls); }

}  // namespace

struct ResourceEndpoint::Impl {
  mutable std::mutex mutex;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  std::string secret;

  // Every open connection, for the sweeper that enforces the first-request
  // deadline. A peer leaves the set in the library's "closed" notice, which
  // comes before the library closes the socket, so the sweeper never shuts
  // down a descriptor that has been reused.
  std::mutex peers_mutex;
  std::condition_variable peers_cv;
  std::unordered_set<Peer*> peers;
  bool sweeping = false;
  bool sweeper_parked = false;  // waiting without a deadline to watch
  std::thread sweeper;

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      // Best effort: without it the connection still works, only slower.
      (void)setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytesBound, sizeof kUnsentBytesBound);
      auto* peer = new Peer{info->connect_fd, {NowMs() + kFirstRequestDeadline.count()}};
      *socket_context = peer;
      std::lock_guard<std::mutex> lock(self->peers_mutex);
      self->peers.insert(peer);
      if (self->sweeper_parked) {
        self->sweeper_parked = false;
        self->peers_cv.notify_one();
      }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* peer = static_cast<Peer*>(*socket_context);
      if (!peer) return;
      *socket_context = nullptr;
      {
        std::lock_guard<std::mutex> lock(self->peers_mutex);
        self->peers.erase(peer);
      }
      delete peer;
    }
  }

  // Shuts down every connection past its deadline; the library then sees
  // the end of the stream and closes it. Sleeps until the next deadline, or
  // until a connection arrives when none is pending.
  void Sweep() {
    std::unique_lock<std::mutex> lock(peers_mutex);
    while (sweeping) {
      int64_t now = NowMs();
      int64_t next = 0;
      for (Peer* peer : peers) {
        int64_t deadline = peer->deadline_ms.load(std::memory_order_relaxed);
        if (deadline == 0) continue;
        if (deadline <= now) {
          peer->deadline_ms.store(0, std::memory_order_relaxed);
          shutdown(peer->fd, SHUT_RDWR);
        } else if (next == 0 || deadline < next) {
          next = deadline;
        }
      }
      if (next == 0) {
        sweeper_parked = true;
        peers_cv.wait(lock, [&] { return !sweeping || !sweeper_parked; });
      } else {
        // A little late rather than early: one pass then catches the
        // connections that arrived together.
        peers_cv.wait_for(lock, std::chrono::milliseconds(next - now + 50));
      }
    }
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                              const char*, size_t*, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    // First call for a request: headers only. Answer at the second.
    if (*con_cls == nullptr) {
      *con_cls = self;
      return MHD_YES;
    }
    bool trusted =
        SecretMatches(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kResourceSecretHeader), self->secret);
    if (trusted) {
      // The engine's connection: from now on only the idle timeout applies.
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (info && info->socket_context)
        static_cast<Peer*>(info->socket_context)->deadline_ms.store(0, std::memory_order_relaxed);
    }
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return QueueEmpty(connection, MHD_HTTP_METHOD_NOT_ALLOWED, trusted);
    if (!trusted) return QueueEmpty(connection, MHD_HTTP_FORBIDDEN, false);

    const char* host_header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    std::string host = host_header ? host_header : "";
    if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host != "quill-marsh" && host != "quill-marsh-cache") return QueueEmpty(connection, MHD_HTTP_NOT_FOUND, true);
    std::string_view path = url ? url : "";
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    std::string address = "http://" + host + "/" + std::string(path);

    const char* range_value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    std::string range = range_value ? range_value : "";
    ResourceResponse answer = HandleResourceRequest(address, range_value ? &range : nullptr);

    MHD_Response* response = nullptr;
    if (answer.status == 404) return QueueEmpty(connection, MHD_HTTP_NOT_FOUND, true);
    std::string tag;
    for (const auto& [name, value] : answer.headers)
      if (name == "ETag") tag = value;
    if (!tag.empty() && answer.status == 200 && !range_value) {
      // The engine asks again with the validator it holds: the same bytes
      // need not travel (nor be decoded again by the page's frame).
      const char* held = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
      if (held && IfNoneMatchHolds(held, tag)) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, "ETag", tag.c_str());
        AddCachingHeaders(response, true, answer.fresh_for_run);
        return Queue(connection, MHD_HTTP_NOT_MODIFIED, response);
      }
    }
    if (answer.fd >= 0 && answer.fd_size <= kReadWholeUpTo) {
      // A small file goes out with its head in one send.
      response = SmallFileResponse(answer.fd, answer.fd_offset, answer.fd_size);
    } else if (answer.fd >= 0) {
      response = MHD_create_response_from_fd_at_offset64(answer.fd_size, answer.fd, answer.fd_offset);
      if (response) answer.fd = -1;  // the response closes it
    } else if (answer.view && answer.pin) {
      // An archive entry: the response keeps the archive alive until sent.
      auto* pin = new std::shared_ptr<const void>(std::move(answer.pin));
      response = MHD_create_response_from_buffer_with_free_callback_cls(
          answer.view_size, const_cast<uint8_t*>(answer.view), FreePin, pin);
      if (!response) delete pin;
    } else if (answer.view) {
      response =
          MHD_create_response_from_buffer(answer.view_size, const_cast<uint8_t*>(answer.view), MHD_RESPMEM_PERSISTENT);
    } else {
      auto* body = new std::vector<uint8_t>(std::move(answer.owned));
      response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), FreeVector, body);
      if (!response) delete body;
    }
    if (!response) return MHD_NO;
    if (!answer.mime.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.mime.c_str());
    for (const auto& [name, value] : answer.headers) {
      // The server library writes Content-Length from the body itself.
      if (name == "Content-Length") continue;
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    AddCachingHeaders(response, !tag.empty(), answer.fresh_for_run);
    return Queue(connection, answer.status, response);
  }

  void StopSweeper() {
    {
      std::lock_guard<std::mutex> lock(peers_mutex);
      sweeping = false;
      peers_cv.notify_one();
    }
    if (sweeper.joinable()) sweeper.join();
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
  unsigned limit = ConnectionLimit();
  {
    std::lock_guard<std::mutex> peers_lock(impl_->peers_mutex);
    impl_->sweeping = true;
    impl_->sweeper_parked = false;
  }
  impl_->sweeper = std::thread([impl = impl_.get()] { impl->Sweep(); });
  // Internal epoll threads, one per processor this process may run on (2 to
  // 4): idle connections cost no thread and no wake-up.
  cpu_set_t cpus;
  unsigned threads = 4;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    threads = std::clamp(static_cast<unsigned>(CPU_COUNT(&cpus)), 2u, 4u);
  impl_->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::OnRequest, impl_.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl_.get(), MHD_OPTION_UNESCAPE_CALLBACK, &KeepUrlAsIs,
      nullptr, MHD_OPTION_END);
  if (!impl_->daemon) {
    impl_->StopSweeper();
    impl_->secret.clear();
    runtime::LogPrintf("resource endpoint: cannot listen on 127.0.0.1");
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl_->port = info ? info->port : 0;
  runtime::LogPrintf("resource endpoint: listening on 127.0.0.1:%u (up to %u connections)",
                     static_cast<unsigned>(impl_->port), limit);
  return true;
}

void ResourceEndpoint::Stop() {
  MHD_Daemon* daemon;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    daemon = impl_->daemon;
    if (!daemon) return;
    impl_->daemon = nullptr;
    impl_->port = 0;
    // The sweeper first: the daemon's stop closes the connections it
    // watches.
    impl_->StopSweeper();
  }
  MHD_stop_daemon(daemon);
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

bool StartResourceEndpoint() { return SharedResourceEndpoint().Start(); }
void StopResourceEndpoint() { SharedResourceEndpoint().Stop(); }
uint16_t ResourceEndpointPort() { return SharedResourceEndpoint().port(); }
std::string ResourceEndpointSecret() { return SharedResourceEndpoint().secret(); }
const char* ResourceSecretHeaderName() { return kResourceSecretHeader; }

std::string ResourceHostResolverRules() {
  uint16_t port = ResourceEndpointPort();
  if (port == 0) return std::string();
  std::string where = "127.0.0.1:" + std::to_string(port);
  return "MAP quill-marsh " + where + ", MAP quill-marsh-cache " + where;
}

}  // namespace qm::resources
