/*
 * A line-based, non-blocking TCP link to the launcher. Connect must come first. Send queues text
 * in out_ and Flush pushes as much of it as the socket accepts. Read drains the socket into in_
 * and returns each complete newline-ended line. closed_ records a hang-up or a hard error.
 * CommandWords splits a line on whitespace.
 */
#include "downloader/core_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>

namespace qm::downloader {

bool LauncherLine::Connect(const std::string& addr, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Non-blocking mode is set only after connect, so the connect itself blocks; from then on Flush
  // and Read stop when they get EAGAIN.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void LauncherLine::Send(const std::string& text) {
  out_ += text;
  Flush();
}

void LauncherLine::Flush() {
  while (!out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // When the socket is full and more than 1 MiB (1u << 20 = 1048576 bytes) is queued,
      // everything pending is dropped; a smaller queue waits for the next Flush.
      if (out_.size() > (1u << 20)) out_.clear();
      return;
    }
    // A send of zero bytes or any other error marks the line closed and drops the queue.
    closed_ = true;
    out_.clear();
    return;
  }
}

std::vector<std::string> LauncherLine::Read() {
  std::vector<std::string> lines;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // recv returning 0 means the launcher closed its end; EAGAIN ends the drain with the line
    // still open.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  size_t nl;
  while ((nl = in_.find('\n')) != std::string::npos) {
    std::string line = in_.substr(0, nl);
    in_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // After a discard, the next newline ends the tail of the over-long line, which is dropped, and
    // skipping_ clears.
    if (!skipping_) lines.push_back(std::move(line));
    skipping_ = false;
  }
  // For example, 5000 bytes with no newline are cleared, and the rest of that line is skipped up
  // to its newline.
  if (in_.size() > 4096) {
    in_.clear();
    skipping_ = true;
  }
  return lines;
}

std::vector<std::string> CommandWords(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string x;
  while (in >> x && w.size() < 8) w.push_back(x);
  return w;
}

}  // namespace qm::downloader
