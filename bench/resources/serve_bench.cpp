// The resource endpoint against nginx (Debian's nginx-light) serving the same
// files on the same loopback, in the same run:
//
// 1. Every row of the resource table once, one connection per request
//    (Google Benchmark cases; nginx serves the source tree).
// 2. A table from the load tool wrk at 1, 8 and 64 keep-alive connections for
//    a 4 KiB loose page and a 5 MiB loose picture in the resource folder, and
//    for a compiled-in page (nginx serves a copy of its bytes): requests per
//    second of each, the ratio ours / nginx (above 1: we are faster) and the
//    99th percentile latency of each.
//
// Both servers run on the same two processors (nginx with two workers, our
// endpoint's threads inherit the affinity of the thread that starts it), the
// load tool on two others, so neither side can borrow the other's cores.
// Each row is the best of QM_BENCH_WRK_ROUNDS rounds (default 3; the
// servers alternate which goes first), which keeps the figures steady on a
// machine shared with other work: highest requests per second, lowest p99.
// QM_BENCH_WRK_SECONDS sets the length of each wrk run (default 3 s);
// QM_BENCH_WRK=0 leaves the table out; QM_BENCH_WRK_ONLY=text keeps only the
// files whose label contains the text ("picture", "loose"). nginx listens on 127.0.0.1 only, with
// a configuration, pid file, logs and temporary folders under a fresh
// temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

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

uint16_t FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  return ntohs(addr.sin_port);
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

// Runs argv (searched in PATH); with `out`, collects its standard output.
// Returns the exit status, or -1 when it could not start.
int Run(const std::vector<std::string>& args, std::string* out, pid_t* background = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) close(pipe_fds[1]);
  if (rc != 0) {
    if (out) close(pipe_fds[0]);
    return -1;
  }
  if (background) {
    *background = pid;
    return 0;
  }
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const char* program) {
  std::string out;
  return Run({"sh", "-c", std::string("command -v ") + program}, &out) == 0 && !out.empty();
}

// The processors of this process, split into the servers' pair and the load
// tool's pair ("0,1" and "2,3"); both empty when fewer than four.
struct CpuPlan {
  std::string servers, client;
  cpu_set_t server_set;
};

CpuPlan PlanCpus() {
  CpuPlan plan{};
  cpu_set_t set;
  CPU_ZERO(&plan.server_set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return plan;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() < 4) return plan;
  plan.servers = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  plan.client = std::to_string(cpus[2]) + "," + std::to_string(cpus[3]);
  CPU_SET(cpus[0], &plan.server_set);
  CPU_SET(cpus[1], &plan.server_set);
  return plan;
}

const CpuPlan& Cpus() {
  static const CpuPlan plan = PlanCpus();
  return plan;
}

std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> args) {
  if (cpus.empty()) return args;
  args.insert(args.begin(), {"taskset", "-c", cpus});
  return args;
}

// nginx on 127.0.0.1 with everything under its own temporary folder.
class Nginx {
 public:
  explicit Nginx(const fs::path& root) {
    char tmpl[] = "/tmp/qm_nginx_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = FreePort();
    std::ofstream conf(dir_ / "nginx.conf");
    if (geteuid() == 0) {
      // Workers would otherwise switch to an account that cannot read the
      // temporary tree.
      if (passwd* pw = getpwuid(geteuid())) conf << "user " << pw->pw_name << ";\n";
    }
    conf << "worker_processes 2;\n"
         << "daemon off;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << " warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  sendfile on;\n"
         << "  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n"
         << "  types { text/html html; application/javascript js; text/css css; image/png png;\n"
         << "          image/jpeg jpg; image/gif gif; audio/ogg ogg; video/webm webm; }\n"
         << "  default_type text/plain;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << root.string() << ";\n"
         << "    add_header Cache-Control no-cache;\n"
         << "  }\n"
         << "}\n";
    conf.close();
    if (Run(Pinned(Cpus().servers, {"nginx", "-p", dir_.string(), "-e", (dir_ / "error.log").string(), "-c",
                                    (dir_ / "nginx.conf").string()}),
            nullptr, &pid_) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return up_; }
  uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& [path, id] : ResourceTable::Rows())
    if (path != "ui/kuphtml/faq") out.push_back(path);
  return out;
}

// The endpoint of this process, started once on the servers' processors.
qm::resources::ResourceEndpoint& Endpoint() {
  static qm::resources::ResourceEndpoint* endpoint = [] {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (!Cpus().servers.empty()) sched_setaffinity(0, sizeof Cpus().server_set, &Cpus().server_set);
    auto* e = new qm::resources::ResourceEndpoint();
    e->Start();
    sched_setaffinity(0, sizeof before, &before);
    return e;
  }();
  return *endpoint;
}

std::string SecretLine() {
  return std::string(qm::resources::kResourceSecretHeader) + ": " + Endpoint().secret() + "\r\n";
}

void BM_EndpointServesEveryRow(benchmark::State& state) {
  SetFolderOverridesForTesting("/nonexistent-qm-bench/", "/nonexistent-qm-bench/cache/");
  if (!Endpoint().running()) {
    state.SkipWithError("endpoint did not start");
    return;
  }
  std::string secret = SecretLine();
  auto paths = Paths();
  long bytes = 0;
  for (auto _ : state)
    for (const auto& p : paths) bytes += Fetch(Endpoint().port(), "quill-marsh", p, secret);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EndpointServesEveryRow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxServesEveryRow(benchmark::State& state) {
  if (!Have("nginx")) {
    state.SkipWithError("nginx not installed (nginx-light)");
    return;
  }
  Nginx nginx(QM_BENCH_SOURCE_DIR);
  if (!nginx.up()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  auto paths = Paths();
  long bytes = 0;
  for (auto _ : state)
    for (const auto& p : paths) bytes += Fetch(nginx.port(), "127.0.0.1", p, "");
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_NginxServesEveryRow)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the wrk table ----

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  std::string error;
};

// "1.23ms", "456.00us", "1.02s", "2.00m" as milliseconds.
double Milliseconds(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('m') != std::string::npos) return v * 60000;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

WrkResult Wrk(uint16_t port, const std::string& path, int connections, int seconds, const std::string& headers) {
  std::vector<std::string> args = {"wrk", "-t", std::to_string(connections < 2 ? 1 : 2),
                                   "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s",
                                   "--latency", "-H", "Host: quill-marsh"};
  if (!headers.empty()) args.insert(args.end(), {"-H", headers});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/" + path);
  std::string out;
  WrkResult r;
  if (Run(Pinned(Cpus().client, args), &out) != 0) {
    r.error = "wrk failed";
    return r;
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    r.error = "errors: " + out;
    return r;
  }
  size_t at = out.find("Requests/sec:");
  if (at != std::string::npos) r.rps = std::atof(out.c_str() + at + 13);
  at = out.find("\n     99%");
  if (at != std::string::npos) {
    size_t start = out.find_first_not_of(' ', at + 10);
    r.p99_ms = Milliseconds(out.substr(start, out.find('\n', start) - start));
  }
  if (r.rps <= 0) r.error = "no figures: " + out;
  return r;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void RunWrkTable() {
  const char* off = getenv("QM_BENCH_WRK");
  if (off && std::string(off) == "0") return;
  if (!Have("wrk") || !Have("nginx")) {
    std::printf("wrk table: skipped, wrk and nginx (nginx-light) are needed\n");
    return;
  }
  int seconds = 3, rounds = 3;
  if (const char* s = getenv("QM_BENCH_WRK_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* s = getenv("QM_BENCH_WRK_ROUNDS")) rounds = std::max(1, std::atoi(s));

  char tmpl[] = "/tmp/qm_serve_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return;
  const fs::path dir = tmpl;
  // The endpoint's resource folder holds the loose files only; nginx's tree
  // has them too, plus a copy of the compiled-in page.
  struct File {
    const char* label;
    std::string path;
    std::string bytes;
    bool loose;
  };
  std::vector<uint8_t> scratch;
  const uint8_t* compiled = nullptr;
  int32_t compiled_size = 0;
  SetFolderOverridesForTesting((dir / "res").string() + "/", (dir / "cache").string() + "/");
  LoadResource("ui/html/main.html", &compiled, &compiled_size, scratch);
  std::vector<File> files = {
      {"4 KiB loose page", "ui/html/bench_page.html", std::string(4096, 'p'), true},
      {"5 MiB loose picture", "ui/css/images/bench_picture.jpg", RandomBytes(5u << 20, 7), true},
      {"compiled-in page", "ui/html/main.html",
       compiled ? std::string(reinterpret_cast<const char*>(compiled), static_cast<size_t>(compiled_size)) : "",
       false},
  };
  for (const auto& f : files) {
    if (f.loose) WriteFile(dir / "res" / f.path, f.bytes);
    WriteFile(dir / "www" / f.path, f.bytes);
  }
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  Nginx nginx(dir / "www");
  if (!Endpoint().running() || !nginx.up()) {
    std::printf("wrk table: a server did not start\n");
  } else {
    std::printf("\nwrk, best of %d rounds of %d s, servers on cpus %s, wrk on cpus %s\n", rounds, seconds,
                Cpus().servers.empty() ? "(any)" : Cpus().servers.c_str(),
                Cpus().client.empty() ? "(any)" : Cpus().client.c_str());
    std::printf("%-20s %5s %12s %12s %7s %12s %12s %7s\n", "file", "conns", "ours req/s", "nginx req/s", "ratio",
                "ours p99 ms", "nginx p99 ms", "p99 x");
    const std::string secret = std::string(qm::resources::kResourceSecretHeader) + ": " + Endpoint().secret();
    const char* only = getenv("QM_BENCH_WRK_ONLY");
    for (const auto& f : files) {
      if (only && std::string(f.label).find(only) == std::string::npos) continue;
      for (int connections : {1, 8, 64}) {
        // A short warm-up of each, then the rounds.
        Wrk(Endpoint().port(), f.path, connections, 1, secret);
        Wrk(nginx.port(), f.path, connections, 1, "");
        WrkResult ours, ref;
        auto keep_best = [](WrkResult& best, const WrkResult& run) {
          if (!run.error.empty()) {
            best.error = run.error;
            return;
          }
          best.rps = std::max(best.rps, run.rps);
          best.p99_ms = best.p99_ms == 0 ? run.p99_ms : std::min(best.p99_ms, run.p99_ms);
        };
        for (int round = 0; round < rounds; ++round) {
          if (round % 2 == 0) {
            keep_best(ours, Wrk(Endpoint().port(), f.path, connections, seconds, secret));
            keep_best(ref, Wrk(nginx.port(), f.path, connections, seconds, ""));
          } else {
            keep_best(ref, Wrk(nginx.port(), f.path, connections, seconds, ""));
            keep_best(ours, Wrk(Endpoint().port(), f.path, connections, seconds, secret));
          }
        }
        if (!ours.error.empty() || !ref.error.empty()) {
          std::printf("%-20s %5d  %s %s\n", f.label, connections, ours.error.c_str(), ref.error.c_str());
          continue;
        }
        std::printf("%-20s %5d %12.0f %12.0f %6.2fx %12.2f %12.2f %6.2fx\n", f.label, connections, ours.rps,
                    ref.rps, ours.rps / ref.rps, ours.p99_ms, ref.p99_ms,
                    ref.p99_ms > 0 ? ours.p99_ms / ref.p99_ms : 0.0);
        std::fflush(stdout);
      }
    }
  }
  SetFolderOverridesForTesting("", "");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunWrkTable();
  return 0;
}
