#include "channel/endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "channel/record.h"
#include "platform/named_mutex.h"
#include "runtime/log.h"

namespace qm::channel {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_own_mutex;
std::set<std::string> g_own_names;

bool MakeOwnedDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

bool MakeDirectories(const std::string& path) {
  // mkdir -p for an explicitly named folder.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ResolveFolder() {
  if (const char* dir = std::getenv("QM_CHANNEL_DIR"); dir && *dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return MakeDirectories(d) ? d : std::string();
  }
  // The user's runtime folder (shared with the named mutexes) + "channel".
  std::string base = platform::UserRuntimeFolder();
  if (base.empty()) return {};
  std::string channel = base + "channel";
  return MakeOwnedDirectory(channel) ? channel : std::string();
}

bool FillAddress(const std::string& name, sockaddr_un& addr) {
  std::string path = ChannelEndpointPath(name);
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool GetPeer(int fd, PeerCredentials& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for fd to become ready for events before the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool ReadFull(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(fd, POLLIN, deadline)) return false;
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t put = 0;
  while (put < n) {
    ssize_t r = send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (r > 0) {
      put += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Connects to the endpoint of that name. Returns the socket or -1 with
// *result set: 1 when nothing listens there (or it is another user's),
// 4 when the deadline passed.
int ConnectTo(const std::string& name, Clock::time_point deadline, PeerCredentials& peer, int* result) {
  *result = kChannelNoTarget;
  sockaddr_un addr;
  if (!FillAddress(name, addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *result = kChannelSendFailed;
    return -1;
  }
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The listener's queue is full: it exists but is not keeping up.
      if (RemainingMs(deadline) == 0) {
        close(fd);
        *result = kChannelSendFailed;
        return -1;
      }
      poll(nullptr, 0, 5);
      continue;
    }
    close(fd);
    return -1;
  }
  if (!GetPeer(fd, peer) || !IsPeerUserAllowed(peer)) {
    close(fd);
    return -1;
  }
  *result = kChannelOk;
  return fd;
}

// Records taken in and acknowledged, waiting for the endpoint's dispatcher.
// Taking in and handling run on two threads, so that an endpoint whose
// handler is itself sending (an account reply, a pong) still acknowledges
// what arrives meanwhile, as a window thread blocked in a send still answers
// sent messages; two peers sending to each other never wait on each other.
struct InboundRecord {
  ChannelSender sender;
  std::vector<uint8_t> body;  // sender name, then the record
  size_t sender_length = 0;
};

struct EndpointQueue {
  static constexpr size_t kMaxRecords = 1024;
  static constexpr size_t kMaxBytes = 16u << 20;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InboundRecord> records;
  size_t bytes = 0;
};

// One connection whose record is arriving. Senders are served side by side:
// a connection that stays idle keeps only its own slot, for at most
// kRecordBound, and never holds up the next sender.
struct PendingConnection {
  int fd = -1;
  PeerCredentials peer;
  Clock::time_point deadline;
  uint8_t head[kChannelFrameHeader] = {};
  size_t head_got = 0;
  bool have_header = false;
  uint32_t sender_length = 0;
  std::vector<uint8_t> body;  // sender name, then the record; grows as bytes come
  size_t body_size = 0;
};

// The whole frame must arrive within the sender's own wait.
constexpr std::chrono::milliseconds kRecordBound{1000};
// Connections being read at once; a further one pushes out the oldest.
constexpr size_t kMaxPendingConnections = 64;

// Queues a whole record and acknowledges it (the sender is released before
// the record is handled). A full queue gives no acknowledgement: the sender
// sees a failed send.
void Deliver(PendingConnection& c, EndpointQueue& queue) {
  InboundRecord in;
  in.sender.peer = c.peer;
  in.sender_length = c.sender_length;
  in.body = std::move(c.body);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.records.size() < EndpointQueue::kMaxRecords && queue.bytes + in.body.size() <= EndpointQueue::kMaxBytes) {
      queue.bytes += in.body.size();
      queue.records.push_back(std::move(in));
      queued = true;
    }
  }
  if (queued) {
    queue.ready.notify_one();
    const uint8_t ack = 1;
    (void)send(c.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // one byte always fits a fresh socket
  }
}

// Reads what has arrived on c. True when the connection is finished with
// (record delivered, malformed, closed or failed).
bool ReadPending(PendingConnection& c, EndpointQueue& queue) {
  for (;;) {
    uint8_t* to;
    size_t want;
    if (!c.have_header) {
      to = c.head + c.head_got;
      want = sizeof c.head - c.head_got;
    } else {
      size_t got = c.body.size();
      if (got == c.body_size) {
        Deliver(c, queue);
        return true;
      }
      want = std::min<size_t>(c.body_size - got, 64 * 1024);
      c.body.resize(got + want);
      to = c.body.data() + got;
    }
    ssize_t r = recv(c.fd, to, want, 0);
    if (c.have_header) c.body.resize(c.body.size() - want + (r > 0 ? size_t(r) : 0));
    if (r == 0) return true;
    if (r < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!c.have_header) {
      c.head_got += size_t(r);
      if (c.head_got < sizeof c.head) continue;
      ChannelFrameHeader h;
      if (!ParseChannelFrameHeader(c.head, sizeof c.head, h)) return true;
      c.have_header = true;
      c.sender_length = h.sender_length;
      c.body_size = size_t(h.sender_length) + h.byte_count;
    }
  }
}

void AcceptLoop(int listen_fd, std::string self, std::shared_ptr<EndpointQueue> queue) {
  std::vector<PendingConnection> pending;
  std::vector<pollfd> fds;
  auto finish = [&pending](size_t i) {
    close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<long>(i));
  };
  for (;;) {
    fds.assign(1, pollfd{listen_fd, POLLIN, 0});
    auto now = Clock::now();
    int timeout = -1;
    for (const PendingConnection& c : pending) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      int left = RemainingMs(c.deadline);
      if (timeout < 0 || left < timeout) timeout = left;
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) poll(nullptr, 0, 10);
    now = Clock::now();
    // Read the connections first (fds[1..] match pending as it was).
    std::vector<bool> done(pending.size(), false);
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 1].revents) done[i] = ReadPending(pending[i], *queue);
      if (!done[i] && now >= pending[i].deadline) done[i] = true;  // idle past the bound
    }
    for (size_t i = pending.size(); i-- > 0;)
      if (done[i]) finish(i);
    if (!(fds[0].revents & POLLIN)) continue;
    for (int n = 0; n < 256; ++n) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(nullptr, 0, 50);
        break;
      }
      PendingConnection c;
      c.fd = fd;
      if (!GetPeer(fd, c.peer) || !IsPeerUserAllowed(c.peer)) {
        runtime::LogPrintf("channel %s: refused a connection of uid %u (pid %d)", self.c_str(), unsigned(c.peer.uid),
                           int(c.peer.pid));
        close(fd);
        continue;
      }
      if (pending.size() >= kMaxPendingConnections) finish(0);  // the oldest gives way
      c.deadline = Clock::now() + kRecordBound;
      pending.push_back(std::move(c));
      if (ReadPending(pending.back(), *queue)) finish(pending.size() - 1);
    }
  }
}

// The endpoint's own thread: every record, in arrival order, one at a time.
void DispatchLoop(std::string self, ChannelDispatcher dispatcher, std::shared_ptr<EndpointQueue> queue) {
  for (;;) {
    InboundRecord in;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->records.empty(); });
      in = std::move(queue->records.front());
      queue->records.pop_front();
      queue->bytes -= in.body.size();
    }
    in.sender.window.assign(reinterpret_cast<const char*>(in.body.data()), in.sender_length);
    ChannelRecordParts parts;
    if (!dispatcher || !SplitChannelRecord(in.body.data() + in.sender_length, in.body.size() - in.sender_length, parts))
      continue;
    try {
      dispatcher(in.sender, self, parts.type, parts.reserved, parts.payload.data(), parts.payload.size());
    } catch (...) {
      // A failing handler must not end the channel thread.
    }
  }
}

int MakeEndpoint(const std::string& name, int* listen_fd) {
  sockaddr_un addr;
  if (name.empty() || !FillAddress(name, addr)) return kChannelThreadFailed;
  std::string path = ChannelEndpointPath(name);
  // The lock file says who owns the name; it stays locked for the life of
  // this process, so a stale socket left by a dead owner can be replaced.
  int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return kChannelThreadFailed;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(lock_fd);
    return e == EWOULDBLOCK ? kChannelExists : kChannelThreadFailed;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    close(lock_fd);
    return kChannelThreadFailed;
  }
  *listen_fd = fd;
  {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    g_own_names.insert(name);
  }
  return kChannelOk;
}

void DropEndpoint(const std::string& name, int listen_fd) {
  {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    g_own_names.erase(name);
  }
  unlink(ChannelEndpointPath(name).c_str());
  close(listen_fd);
}

int SendFrame(const std::string& sender, const std::string& target, const void* record, size_t count, int timeout_ms,
              const std::function<bool(const PeerCredentials&)>& accept_target) {
  if (!sender.empty() && !IsOwnChannelWindow(sender)) return kChannelForeignSender;
  if (target.empty()) return kChannelNoTarget;
  if (IsOwnChannelWindow(target)) return kChannelOwnTarget;
  if (sender.size() > kChannelMaxSenderName || count > kChannelMaxRecord) return kChannelSendFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  PeerCredentials peer;
  int result = kChannelNoTarget;
  int fd = ConnectTo(target, deadline, peer, &result);
  if (fd < 0) return result;
  if (peer.pid == getpid()) {
    close(fd);
    return kChannelOwnTarget;
  }
  if (accept_target && !accept_target(peer)) {
    close(fd);
    return kChannelSendFailed;
  }
  std::vector<uint8_t> frame(kChannelFrameHeader + sender.size() + count);
  PutU32(frame.data(), kChannelFrameMagic);
  PutU32(frame.data() + 4, uint32_t(sender.size()));
  PutU32(frame.data() + 8, 0);
  PutU32(frame.data() + 12, uint32_t(count));
  std::memcpy(frame.data() + kChannelFrameHeader, sender.data(), sender.size());
  if (count) std::memcpy(frame.data() + kChannelFrameHeader + sender.size(), record, count);
  uint8_t ack = 0;
  bool ok = WriteFull(fd, frame.data(), frame.size(), deadline) && ReadFull(fd, &ack, 1, deadline) && ack == 1;
  close(fd);
  return ok ? kChannelOk : kChannelSendFailed;
}

}  // namespace

std::string ChannelFolder() {
  static const std::string folder = ResolveFolder();
  return folder;
}

std::string ChannelEndpointPath(const std::string& name) {
  std::string folder = ChannelFolder();
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return {};
  return folder + "/" + name;
}

bool IsPeerUserAllowed(const PeerCredentials& peer) { return peer.uid == geteuid(); }

int CreateChannelWindow(const std::string& name, ChannelDispatcher dispatcher) {
  int fd = -1;
  int r = MakeEndpoint(name, &fd);
  if (r != kChannelOk) return r;
  auto queue = std::make_shared<EndpointQueue>();
  try {
    std::thread dispatch(DispatchLoop, name, std::move(dispatcher), queue);
    dispatch.detach();
  } catch (const std::system_error&) {
    DropEndpoint(name, fd);
    return kChannelThreadFailed;
  }
  try {
    std::thread(AcceptLoop, fd, name, queue).detach();
  } catch (const std::system_error&) {
    // The dispatcher thread waits for records that never come.
    DropEndpoint(name, fd);
    return kChannelThreadFailed;
  }
  return kChannelOk;
}

int CreateSilentChannelWindow(const std::string& name) {
  int fd = -1;
  return MakeEndpoint(name, &fd);
}

bool FindChannelWindow(const std::string& name) {
  if (name.empty()) return false;
  if (IsOwnChannelWindow(name)) return true;
  PeerCredentials peer;
  int result = 0;
  int fd = ConnectTo(name, Clock::now() + std::chrono::milliseconds(200), peer, &result);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return result == kChannelSendFailed;  // a full queue still means it is there
}

bool IsOwnChannelWindow(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_own_mutex);
  return g_own_names.count(name) != 0;
}

int SendChannelMessage(const std::string& sender, const std::string& target, int32_t type, const void* payload,
                       size_t n, int timeout_ms, const std::function<bool(const PeerCredentials&)>& accept_target) {
  if (n > kChannelMaxRecord - kChannelHeaderSize) return kChannelSendFailed;
  std::vector<uint8_t> record = BuildChannelRecord(type, payload, n);
  return SendFrame(sender, target, record.data(), record.size(), timeout_ms, accept_target);
}

int SendRawChannelRecord(const std::string& sender, const std::string& target, const void* record, size_t count,
                         int timeout_ms) {
  return SendFrame(sender, target, record, count, timeout_ms, nullptr);
}

bool ParseChannelFrameHeader(const uint8_t* p, size_t n, ChannelFrameHeader& out) {
  if (!p || n < kChannelFrameHeader) return false;
  if (GetU32(p) != kChannelFrameMagic) return false;
  ChannelFrameHeader h;
  h.sender_length = GetU32(p + 4);
  h.data_word = GetU32(p + 8);
  h.byte_count = GetU32(p + 12);
  if (h.sender_length > kChannelMaxSenderName || h.byte_count > kChannelMaxRecord) return false;
  out = h;
  return true;
}

}  // namespace qm::channel
