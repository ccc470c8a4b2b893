// IPv4 socket exports for the scripts. A script holds a number of our own,
// never the descriptor: the registry maps it to the socket, and a number is
// never given out twice, so closing a number twice, or using one after a
// later socket got the same descriptor, can never reach that other socket.
#include "net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/exports_net.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

namespace qm::net {
namespace {

// The descriptor closes when the registry and every call using it let go.
struct Socket {
  int fd;
  explicit Socket(int d) : fd(d) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

std::mutex g_lock;
std::map<uint32_t, std::shared_ptr<Socket>>& Registry() {
  static auto* registry = new std::map<uint32_t, std::shared_ptr<Socket>>;
  return *registry;
}
uint32_t g_next = 1;
std::atomic<int> g_connect_timeout_ms{10000};

uint32_t Register(int fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  uint32_t id = g_next++;
  if (g_next == 0) g_next = 1;
  Registry()[id] = std::make_shared<Socket>(fd);
  return id;
}

std::shared_ptr<Socket> Find(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second;
}

bool Address(const char* ip, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ip && inet_pton(AF_INET, ip, &out.sin_addr) == 1;
}

// Zero-time readiness of one socket; -1 when the wait itself failed.
int Ready(uint32_t id, short events) {
  std::shared_ptr<Socket> s = Find(id);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  pollfd p{s->fd, events, 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return -1;
  if (n > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return n > 0 ? 1 : 0;
}

}  // namespace

void LogSocketError(const char* name, int n) {
  if (n != -1) return;
  const int code = errno;
  runtime::LogPrintf("socket error in %s: %d", name ? name : "", code);
  errno = code;
}

void SetConnectTimeout(int milliseconds) { g_connect_timeout_ms.store(milliseconds > 0 ? milliseconds : 10000); }

int SocketDescriptor(uint32_t id) {
  std::shared_ptr<Socket> s = Find(id);
  return s ? s->fd : -1;
}

size_t OpenSocketCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Registry().size();
}

std::optional<uint32_t> ConnectSocket(const std::string& ip, uint16_t port) {
  sockaddr_in to{};
  const bool valid = Address(ip.c_str(), port, to);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::nullopt;
  Socket holder(fd);
  if (!valid) {
    errno = EINVAL;
    LogSocketError("connect", -1);
    return std::nullopt;
  }
  // Bounded in time: a peer that never answers costs the time-out, not the
  // system's minutes.
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int limit = g_connect_timeout_ms.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    int n;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      n = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (n < 0) {
      rc = -1;
    } else {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
  }
  if (rc != 0) {
    LogSocketError("connect", -1);
    return std::nullopt;
  }
  // Scripts' sockets block, as the system's do by default.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  holder.fd = -1;
  return Register(fd);
}

std::optional<uint32_t> ListenSocket(const std::string& ip, uint16_t port) {
  sockaddr_in at{};
  const bool valid = Address(ip.c_str(), port, at);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::nullopt;
  Socket holder(fd);
  if (!valid) {
    errno = EINVAL;
    LogSocketError("bind", -1);
    return std::nullopt;
  }
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  if (rc != 0) {
    LogSocketError("bind", -1);
    return std::nullopt;
  }
  rc = listen(fd, 1);
  if (rc != 0) {
    LogSocketError("listen", -1);
    return std::nullopt;
  }
  holder.fd = -1;
  return Register(fd);
}

std::optional<uint32_t> AcceptSocket(uint32_t server) {
  int ready = Ready(server, POLLIN);
  if (ready < 0) {
    LogSocketError("select", -1);
    return std::nullopt;
  }
  if (ready == 0) return std::nullopt;
  std::shared_ptr<Socket> s = Find(server);
  if (!s) return std::nullopt;
  int fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    LogSocketError("accept", -1);
    return std::nullopt;
  }
  return Register(fd);
}

bool ShutdownSocket(uint32_t socket, int32_t how) {
  std::shared_ptr<Socket> s = Find(socket);
  int rc;
  if (!s) {
    errno = EBADF;
    rc = -1;
  } else if (how < 0 || how > 2) {
    errno = EINVAL;
    rc = -1;
  } else {
    rc = shutdown(s->fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
  }
  LogSocketError("shutdown", rc);
  return rc == 0;
}

bool CloseSocket(uint32_t socket) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Registry().find(socket);
    if (it != Registry().end()) {
      s = std::move(it->second);
      Registry().erase(it);
    }
  }
  if (!s) {
    errno = EBADF;
    LogSocketError("closesocket", -1);
    return false;
  }
  return true;  // the descriptor closes once no call uses it any more
}

bool SocketReadable(uint32_t socket) {
  int ready = Ready(socket, POLLIN);
  if (ready < 0) LogSocketError("select", -1);
  return ready > 0;
}

bool SocketWritable(uint32_t socket) {
  int ready = Ready(socket, POLLOUT);
  if (ready < 0) LogSocketError("select", -1);
  return ready > 0;
}

}  // namespace qm::net
