// The line channel to the downloader core: the launcher listens on a
// loopback TCP port, the core connects and both sides exchange text lines
// ended by "\n". Nothing here blocks: taking up the connection and reading
// are polls with a zero timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::downloader {

class LineChannel {
 public:
  virtual ~LineChannel() = default;
  virtual bool Open() = 0;
  virtual bool ReadLine(std::string& line) = 0;
  virtual bool WriteLine(const std::string& line) = 0;
  virtual void Close() = 0;
};

// TCP on the listen address. The first connection that presents
// "hello <token>" as its first line becomes the peer; connections without
// it are closed. Whoever else connects to the port cannot keep the core out:
// every waiting connection is taken up at each poll and read at once, those
// of another user are closed unread, a connection gets kHelloTimeout for its
// first line, and beyond kMaxCandidates the oldest one gives way.
class LoopbackTcpChannel : public LineChannel {
 public:
  static constexpr int kBindAttempts = 64;
  static constexpr size_t kMaxCandidates = 128;
  static constexpr size_t kMaxAcceptsPerPoll = 1024;
  static constexpr size_t kMaxHelloBytes = 256;
  static constexpr size_t kMaxLineBytes = 64 * 1024;  // a longer line is dropped
  static constexpr std::chrono::seconds kHelloTimeout{2};

  LoopbackTcpChannel(std::string address, std::string token);
  ~LoopbackTcpChannel() override;

  bool Open() override;
  bool ReadLine(std::string& line) override;
  bool WriteLine(const std::string& line) override;
  void Close() override;

  // Takes up a waiting connection that presents the token. True once the
  // core is connected.
  bool Poll();
  bool connected() const { return peer_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  struct Candidate {
    int fd;
    std::string bytes;
    std::chrono::steady_clock::time_point since;
  };

  std::string address_, token_;
  int listen_ = -1, peer_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
  bool dropping_ = false;  // inside a line that went over kMaxLineBytes
  std::vector<Candidate> candidates_;
};

}  // namespace qm::downloader
