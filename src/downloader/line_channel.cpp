#include "downloader/line_channel.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "downloader/protocol.h"

namespace qm::downloader {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Ports come from a generator of this thread, seeded once from the system;
// the process-wide generator is left alone.
uint16_t RandomPort() {
  thread_local std::mt19937 rng([] {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) seed = std::random_device{}();
    return seed;
  }());
  return static_cast<uint16_t>(10000 + rng() % 55536);
}

// The user owning the other end of a loopback TCP connection, from the
// kernel's socket table (sock_diag): the connecting socket is the one whose
// own address pair is this connection's, reversed. Nothing when the table
// cannot be asked.
std::optional<uid_t> PeerUid(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || self.sin_family != AF_INET ||
      peer.sin_family != AF_INET)
    return std::nullopt;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval tv{0, 200 * 1000};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.request.sdiag_family = AF_INET;
  req.request.sdiag_protocol = IPPROTO_TCP;
  req.request.idiag_states = ~0u;
  req.request.id.idiag_sport = peer.sin_port;
  req.request.id.idiag_dport = self.sin_port;
  req.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  req.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  alignas(nlmsghdr) char buf[8192];
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    // Unsigned, as the header's length it is compared with; the loop reads
    // the first message only, so NLMSG_NEXT never takes more than is left.
    unsigned int len = n > 0 ? static_cast<unsigned int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == self.sin_port) uid = m->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return uid;
}

}  // namespace

LoopbackTcpChannel::LoopbackTcpChannel(std::string address, std::string token)
    : address_(std::move(address)), token_(std::move(token)) {}

LoopbackTcpChannel::~LoopbackTcpChannel() { Close(); }

bool LoopbackTcpChannel::Open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  bool bound = false;
  for (int i = 0; i < kBindAttempts && !bound; ++i) {
    port_ = RandomPort();
    sa.sin_port = htons(port_);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    port_ = 0;
    return false;
  }
  listen_ = fd;
  return true;
}

bool LoopbackTcpChannel::Poll() {
  if (peer_ >= 0) return true;
  if (listen_ < 0) return false;
  const uid_t own_uid = ::geteuid();
  for (size_t i = 0; i < kMaxAcceptsPerPoll; ++i) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    std::optional<uid_t> uid = PeerUid(fd);
    if (uid && *uid != own_uid) {
      ::close(fd);  // another user's connection is never the core
      continue;
    }
    if (candidates_.size() >= kMaxCandidates) {
      CloseFd(candidates_.front().fd);
      candidates_.erase(candidates_.begin());
    }
    candidates_.push_back({fd, {}, std::chrono::steady_clock::now()});
  }
  const std::string hello = std::string(protocol::kCommandHello) + " " + token_;
  auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < candidates_.size();) {
    Candidate& c = candidates_[i];
    // What has arrived is read before the time is looked at: a core whose
    // line is there is taken however long ago it connected.
    bool drop = false;
    if (Readable(c.fd)) {
      char buf[kMaxHelloBytes];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0)
        drop = true;
      else
        c.bytes.append(buf, static_cast<size_t>(n));
    }
    size_t nl = c.bytes.find('\n');
    if (!drop && nl != std::string::npos) {
      std::string first = c.bytes.substr(0, nl);
      if (!first.empty() && first.back() == '\r') first.pop_back();
      if (first == hello && peer_ < 0) {
        peer_ = c.fd;
        buffer_ = c.bytes.substr(nl + 1);
        candidates_.erase(candidates_.begin() + static_cast<long>(i));
        continue;
      }
      drop = true;
    }
    if (!drop && (c.bytes.size() > kMaxHelloBytes || now - c.since > kHelloTimeout)) drop = true;
    if (drop) {
      CloseFd(c.fd);
      candidates_.erase(candidates_.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
  if (peer_ >= 0) {
    for (Candidate& c : candidates_) CloseFd(c.fd);
    candidates_.clear();
  }
  return peer_ >= 0;
}

bool LoopbackTcpChannel::ReadLine(std::string& line) {
  if (!Poll()) return false;
  // Receives while no whole line is there, at most 64 KiB a call, so that a
  // long line does not take one query per KiB.
  for (int i = 0; i < 64 && buffer_.find('\n') == std::string::npos && Readable(peer_); ++i) {
    char buf[1024];
    ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
    if (buffer_.size() > kMaxLineBytes && buffer_.find('\n') == std::string::npos) {
      buffer_.clear();
      dropping_ = true;
    }
  }
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      if (buffer_.size() > kMaxLineBytes) {
        buffer_.clear();
        dropping_ = true;
      }
      return false;
    }
    bool drop = dropping_;
    dropping_ = false;
    if (drop) {
      buffer_.erase(0, nl + 1);
      continue;
    }
    line.assign(buffer_, 0, nl);
    buffer_.erase(0, nl + 1);
    return true;
  }
}

bool LoopbackTcpChannel::WriteLine(const std::string& line) {
  if (peer_ < 0) return false;
  ssize_t n = ::send(peer_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(line.size());
}

void LoopbackTcpChannel::Close() {
  CloseFd(listen_);
  CloseFd(peer_);
  for (Candidate& c : candidates_) CloseFd(c.fd);
  candidates_.clear();
}

}  // namespace qm::downloader
