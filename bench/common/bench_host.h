// What the launcher benches need of the machine they run on: a debugging
// port that nothing else takes meanwhile, and the processors they run on
// (the same as bench_host.js, for the C++ benches).
//
// A port the kernel hands out for bind(0) comes from the ephemeral range, the
// same range every outgoing connection on the machine draws its local port
// from; on a busy machine one of them may take it between the probe and the
// launcher's own bind. The benches take theirs from a range below it
// (QM_BENCH_PORTS=first-last, default 29100-29899), starting at a place that
// differs between processes, each checked free by binding it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::bench {

// A port of the range on 127.0.0.1 that nothing is bound to now; 0 when
// every one is taken.
inline int DebuggingPort() {
  long first = 29100, last = 29899;
  if (const char* range = std::getenv("QM_BENCH_PORTS")) {
    long a = 0, b = 0;
    if (std::sscanf(range, "%ld-%ld", &a, &b) == 2 && a > 0 && b >= a && b < 65536) {
      first = a;
      last = b;
    }
  }
  const long size = last - first + 1;
  const long start =
      (static_cast<long>(getpid()) * 7919 + std::chrono::steady_clock::now().time_since_epoch().count()) % size;
  for (long i = 0; i < size; ++i) {
    const int port = static_cast<int>(first + (start + i) % size);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// The processors this process may run on ("0,1").
inline std::string Cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "any";
  std::string out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

}  // namespace qm::bench
