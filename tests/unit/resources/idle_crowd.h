// A local stranger that crowds the resource endpoint: many connections that
// never finish their request. Each sends the start of a header and then one
// byte per round, so no idle timeout ever fires. Loopback only; the dripping
// thread is bounded in time and in the number of reconnections.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::test {

class IdleCrowd {
 public:
  // Opens `count` connections to 127.0.0.1:port, each with a partial header.
  IdleCrowd(uint16_t port, size_t count) : port_(port) {
    for (size_t i = 0; i < count; ++i) {
      int fd = Open();
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~IdleCrowd() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  size_t connected() const { return fds_.size(); }

  // Drips a byte on every open connection each `every`, for at most
  // `for_at_most`. With `reconnect`, a connection the server ends is opened
  // again at once (at most kMaxReconnects times in all), so the crowd stays
  // at full size.
  void StartDripping(std::chrono::milliseconds every, bool reconnect,
                     std::chrono::seconds for_at_most = std::chrono::seconds(60)) {
    thread_ = std::thread([this, every, reconnect, for_at_most] {
      auto end = std::chrono::steady_clock::now() + for_at_most;
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        for (int& fd : fds_) {
          if (fd < 0) continue;
          char byte;
          ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
          bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          if (!ended) ended = send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
          if (!ended) continue;
          close(fd);
          fd = -1;
          ++ended_by_server_;
          if (reconnect && reconnects_ < kMaxReconnects) {
            fd = Open();
            if (fd >= 0) ++reconnects_;
          }
        }
        cv_.notify_all();
        cv_.wait_for(lock, every, [this] { return stop_; });
      }
    });
  }

  // Connections the server has ended so far.
  size_t ended_by_server() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_by_server_;
  }

  // Waits (bounded) until the server has ended at least n connections.
  bool WaitUntilEnded(size_t n, std::chrono::milliseconds at_most) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, at_most, [&] { return ended_by_server_ >= n; });
  }

 private:
  static constexpr size_t kMaxReconnects = 20000;

  int Open() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kStart[] = "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\nX-Pad: ";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kStart - 1)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t ended_by_server_ = 0;
  size_t reconnects_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
