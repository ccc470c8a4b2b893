// Calls that must come back at once whatever sits at the paths they are
// given: the call runs on a thread of its own and the test waits for it with
// a bound. A call still blocked in a FIFO's open, read or write when the
// bound passes is released by playing the FIFO's other end, so that a
// failing test ends instead of hanging.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A FIFO at path (made with mkfifo); false when it cannot be made.
inline bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

// True when `call` returned within bound_ms.
inline bool ReturnsWithin(const std::function<void()>& call, const std::vector<std::string>& fifos,
                          int bound_ms = 3000) {
  signal(SIGPIPE, SIG_IGN);  // a released writer sees EPIPE, not a signal
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  bool prompt = done.wait_for(std::chrono::milliseconds(bound_ms)) == std::future_status::ready;
  // Released by opening each FIFO as both ends (this never blocks), taking
  // what was written and closing: the blocked open completes and the read
  // or write that follows meets the end of the pipe. Bounded as well.
  for (int round = 0; !prompt && round < 200; ++round) {
    for (const std::string& fifo : fifos) {
      int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
    if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    worker.join();
  } else {
    worker.detach();  // still stuck: the test has failed already
  }
  return prompt;
}

}  // namespace qm::test
