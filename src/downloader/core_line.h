// The core's end of the line channel: one TCP connection to the launcher on
// loopback, non-blocking, carrying command lines in and reply lines out.
#pragma once

#include <string>
#include <vector>

namespace qm::downloader {

class LauncherLine {
 public:
  bool Connect(const std::string& addr, int port);
  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  // Sends what fits; a launcher that does not read loses replies rather than
  // stalling the core.
  void Send(const std::string& text);
  void Flush();
  // Reads what has arrived and returns the whole lines. Over-long lines are
  // dropped.
  std::vector<std::string> Read();

 private:
  int fd_ = -1;
  bool closed_ = false;
  bool skipping_ = false;
  std::string in_, out_;
};

// The words of a command line (at most eight).
std::vector<std::string> CommandWords(const std::string& line);

}  // namespace qm::downloader
