// A crowd of local connections to a channel endpoint that never finish a
// record: silent ones send nothing, talking ones send part of a frame header
// and then stop. Closed when the crowd is dropped.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

class ChannelCrowd {
 public:
  ChannelCrowd(const std::string& path, size_t silent, size_t talking) {
    for (size_t i = 0; i < silent + talking; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        continue;
      }
      // "QMCR" and half of the sender length: a frame that never completes.
      if (i >= silent) (void)!send(fd, "QMCR\x05\x00", 6, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~ChannelCrowd() {
    for (int fd : fds_) close(fd);
  }
  ChannelCrowd(const ChannelCrowd&) = delete;
  ChannelCrowd& operator=(const ChannelCrowd&) = delete;
  size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};
