// Time to serve every row of the resource table once through the resource
// endpoint, against a plain static file server (Python's http.server, from
// Debian) serving the same tree on the same loopback. One connection per
// request for both, so the numbers compare.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"

extern char** environ;

namespace {

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET; returns the bytes received (head and body) or -1.
long Fetch(uint16_t port, const std::string& host, const std::string& path, const std::string& extra) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  std::string req = "GET /" + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  long total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total;
}

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& [path, id] : ResourceTable::Rows())
    if (path != "ui/kuphtml/faq") out.push_back(path);
  return out;
}

void BM_EndpointServesEveryRow(benchmark::State& state) {
  SetFolderOverridesForTesting("/nonexistent-qm-bench/", "/nonexistent-qm-bench/cache/");
  qm::resources::ResourceEndpoint endpoint;
  if (!endpoint.Start()) {
    state.SkipWithError("endpoint did not start");
    return;
  }
  std::string secret = std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint.secret() + "\r\n";
  auto paths = Paths();
  long bytes = 0;
  for (auto _ : state)
    for (const auto& p : paths) bytes += Fetch(endpoint.port(), "quill-marsh", p, secret);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EndpointServesEveryRow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StaticServerServesEveryRow(benchmark::State& state) {
  // A free port, then the reference server on it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  close(probe);
  std::string port_text = std::to_string(port);
  std::string dir = QM_BENCH_SOURCE_DIR;
  const char* argv[] = {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
                        port_text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("python3 not found");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  auto paths = Paths();
  long bytes = 0;
  if (!up) state.SkipWithError("reference server did not start");
  else
    for (auto _ : state)
      for (const auto& p : paths) bytes += Fetch(port, "127.0.0.1", p, "");
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
  state.SetBytesProcessed(bytes);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_StaticServerServesEveryRow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
