// The resource endpoint against nginx (Debian's nginx-light) serving the same
// files on the same loopback, in the same run:
//
// 1. Every row of the resource table once, one connection per request
//    (Google Benchmark cases; nginx serves the source tree).
// 2. A table from the load tool wrk at 1, 8 and 64 keep-alive connections for
//    a 4 KiB loose page, a 5 MiB loose picture and one of 5,000,077 bytes
//    (no power of two) in the resource folder, and
//    for a compiled-in page (nginx serves a copy of its bytes): requests per
//    second of each, the ratio ours / nginx (above 1: we are faster) and the
//    99th percentile latency of each.
//
// Both servers run on the processors this bench was given (tools/bench.sh
// pins it to two; nginx with two workers, our endpoint's threads inherit the
// affinity of the thread that starts it); the load tool runs on two other
// online processors, so neither side can borrow the other's: the servers on
// cpus 0,1 when the bench is started with `taskset -c 0,1`, wrk on the next
// two online ones outside that set (QM_BENCH_WRK_CPUS=list names them; with
// no other processor online the bench's own are split in halves). Each row
// takes QM_BENCH_WRK_ROUNDS rounds (default 5) of one run of each server
// back to back, the two alternating which goes first; it prints the medians
// of requests per second and of the 99th percentile latency, and as the
// ratio the median of the rounds' own ratios (two runs of one round see the
// same load from the rest of the machine), with the lowest and highest of
// them, beside the processors of the servers and of wrk. Beside them, each
// server's processor time per answer (user and system, microseconds; medians
// of the rounds) and their ratio nginx / ours (above 1: we spend less), which
// moves far less than requests per second on a machine busy with other work,
// and the wake-ups per answer of each (its threads' voluntary context
// switches; medians): on a busy machine every wake-up waits for a processor.
// Then the busy share of the servers' and of wrk's processors during each
// server's runs (percent of one processor summed over the two, softirq
// included: loopback delivery runs there and is charged to no process), and
// wrk's own processor time and wake-ups per answer: when wrk's processors are
// full, wrk sets the pace and the ratio says how much each server's way of
// sending costs wrk. Last, each server's page faults per 100 answers
// (medians) and its peak resident memory after the row (ours: the bench
// process; nginx: its master and workers summed), and the load average
// (one minute) at the row's end: the processor ratio's range (the rounds'
// own ratios, lowest-highest) is printed beside its median.
// QM_BENCH_WRK_SECONDS sets the length of each wrk run (default 3 s; a request
// counts as failed only after 10 s, as a loaded machine may stall one);
// QM_BENCH_WRK=0 leaves the table out; QM_BENCH_WRK_ONLY=text keeps only the
// files whose label contains the text ("picture", "loose"). nginx listens on
// 127.0.0.1 only, with a configuration, pid file, logs and temporary folders
// under a fresh temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "unit/common/temp_folder.h"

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

// Runs argv (searched in PATH); with `out`, collects its standard output;
// with `usage`, the resources it used (user and system time, wake-ups).
// Returns the exit status, or -1 when it could not start.
int Run(const std::vector<std::string>& args, std::string* out, pid_t* background = nullptr, rusage* usage = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (usage) *usage = ru;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const char* program) {
  std::string out;
  return Run({"sh", "-c", std::string("command -v ") + program}, &out) == 0 && !out.empty();
}

// "0-2,5" as 0, 1, 2, 5 (an empty list for anything else).
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    size_t dash = item.find('-');
    char* rest = nullptr;
    long first = std::strtol(item.c_str(), &rest, 10);
    long last = first;
    if (rest == item.c_str()) return {};
    if (dash != std::string::npos) last = std::strtol(item.c_str() + dash + 1, nullptr, 10);
    if (first < 0 || last < first || last >= CPU_SETSIZE) return {};
    for (long c = first; c <= last; ++c) out.push_back(static_cast<int>(c));
    at = end + 1;
  }
  return out;
}

std::string CpuListText(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The servers' processors (this process's own, at most two) and the load
// tool's (two online processors outside them; QM_BENCH_WRK_CPUS overrides;
// with none outside, this process's processors are split in halves).
struct CpuPlan {
  std::string servers, client;
  cpu_set_t server_set;
};

CpuPlan PlanCpus() {
  CpuPlan plan{};
  cpu_set_t set;
  CPU_ZERO(&plan.server_set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return plan;
  std::vector<int> ours;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) ours.push_back(i);
  std::vector<int> online;
  {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string text;
    std::getline(in, text);
    online = ParseCpuList(text);
  }
  std::vector<int> servers(ours.begin(), ours.begin() + std::min<size_t>(2, ours.size()));
  std::vector<int> client;
  if (const char* given = getenv("QM_BENCH_WRK_CPUS")) client = ParseCpuList(given);
  if (client.empty()) {
    for (int c : online)
      if (!CPU_ISSET(c, &set) && client.size() < 2) client.push_back(c);
  }
  if (client.empty() && ours.size() >= 2) {
    // Nothing else online: half for each side.
    servers.assign(ours.begin(), ours.begin() + static_cast<long>(ours.size() / 2));
    client.assign(ours.begin() + static_cast<long>(ours.size() / 2), ours.end());
    if (servers.size() > 2) servers.resize(2);
    if (client.size() > 2) client.resize(2);
  }
  for (int c : servers) CPU_SET(c, &plan.server_set);
  plan.servers = CpuListText(servers);
  plan.client = CpuListText(client);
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
    std::string tmpl = qm::test::TempPath("qm_nginx_XXXXXX");
    if (!mkdtemp(tmpl.data())) return;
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
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& [path, id] : qm::resources::ResourceTable::Rows())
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
  qm::runtime::SetFolderOverridesForTesting("/nonexistent-qm-bench/", "/nonexistent-qm-bench/cache/");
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
  double requests = 0;
  double wrk_cpu_s = 0;    // wrk's own user and system time
  double wrk_wakeups = 0;  // wrk's voluntary context switches
  std::string error;
};

// Processor time (user and system, seconds) of this process: the endpoint's
// threads (the bench's own thread only waits for wrk meanwhile).
double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Times the threads of a process have waited and been woken
// (voluntary_ctxt_switches of each /proc/<pid>/task/<tid>/status).
double Wakeups(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atof(line.c_str() + 24);
  }
  return sum;
}

// Wake-ups of this process's threads (the endpoint's; the bench's own
// thread adds a few per wrk run), those that have ended included (a
// connection's thread ends with it), and of nginx's master and workers.
double OwnWakeups() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
}
double TreeWakeups(pid_t pid) {
  double sum = Wakeups(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) sum += Wakeups(child);
  return sum;
}

// Processor time of a process and its children now running (nginx's master
// and workers), seconds.
double TreeCpuSeconds(pid_t pid) {
  std::vector<pid_t> pids = {pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) pids.push_back(child);
  double ticks = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    // Fields 3.. follow the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy and idle jiffies of each processor (/proc/stat: user, nice, system,
// irq and softirq count as busy; idle and iowait as idle). Softirq matters
// here: loopback delivery runs in the sender's softirq, which the kernel
// charges to the processor, not to the process that sent.
struct CpuTicks {
  std::vector<double> busy, idle;
};

CpuTicks ReadCpuTicks() {
  CpuTicks t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    size_t cpu = 0;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (t.busy.size() <= cpu) {
      t.busy.resize(cpu + 1, 0);
      t.idle.resize(cpu + 1, 0);
    }
    t.busy[cpu] = user + nice + system + irq + softirq + steal;
    t.idle[cpu] = idle + iowait;
  }
  return t;
}

// Busy share (percent of one processor, summed over the list) between two
// readings.
double BusyPercent(const CpuTicks& before, const CpuTicks& after, const std::vector<int>& cpus) {
  double sum = 0;
  for (int c : cpus) {
    auto i = static_cast<size_t>(c);
    if (i >= before.busy.size() || i >= after.busy.size()) continue;
    double busy = after.busy[i] - before.busy[i], idle = after.idle[i] - before.idle[i];
    if (busy + idle > 0) sum += 100 * busy / (busy + idle);
  }
  return sum;
}

// Page faults (minor and major) of this process: the endpoint's threads.
double OwnFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

// Page faults of a process and its children now running (nginx's master and
// workers): fields 10 and 12 of /proc/<pid>/stat.
std::vector<pid_t> TreePids(pid_t pid) {
  std::vector<pid_t> pids = {pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) pids.push_back(child);
  return pids;
}
double TreeFaults(pid_t pid) {
  double sum = 0;
  for (pid_t p : TreePids(pid)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    for (int i = 3; i <= 12 && fields >> field; ++i)
      if (i == 10 || i == 12) sum += std::atof(field.c_str());
  }
  return sum;
}

// Peak resident memory (VmHWM, MiB) of a process, and summed over a process
// and its children (nginx).
double PeakMib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}
double TreePeakMib(pid_t pid) {
  double sum = 0;
  for (pid_t p : TreePids(pid)) sum += PeakMib(p);
  return sum;
}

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
  std::vector<std::string> args = {"wrk",
                                   "-t",
                                   std::to_string(connections < 2 ? 1 : 2),
                                   "-c",
                                   std::to_string(connections),
                                   "-d",
                                   std::to_string(seconds) + "s",
                                   "--latency",
                                   "--timeout",
                                   "10s",
                                   "-H",
                                   "Host: quill-marsh"};
  if (!headers.empty()) args.insert(args.end(), {"-H", headers});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/" + path);
  std::string out;
  WrkResult r;
  rusage ru{};
  if (Run(Pinned(Cpus().client, args), &out, nullptr, &ru) != 0) {
    r.error = "wrk failed";
    return r;
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    r.error = "errors: " + out;
    return r;
  }
  size_t at = out.find("Requests/sec:");
  if (at != std::string::npos) r.rps = std::atof(out.c_str() + at + 13);
  at = out.find(" requests in ");
  if (at != std::string::npos) {
    size_t start = out.rfind('\n', at);
    r.requests = std::atof(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  at = out.find("\n     99%");
  if (at != std::string::npos) {
    size_t start = out.find_first_not_of(' ', at + 10);
    r.p99_ms = Milliseconds(out.substr(start, out.find('\n', start) - start));
  }
  if (r.rps <= 0) r.error = "no figures: " + out;
  r.wrk_cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.wrk_wakeups = static_cast<double>(ru.ru_nvcsw);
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
  int seconds = 3, rounds = 5;
  if (const char* s = getenv("QM_BENCH_WRK_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* s = getenv("QM_BENCH_WRK_ROUNDS")) rounds = std::max(1, std::atoi(s));

  std::string tmpl = qm::test::TempPath("qm_serve_bench_XXXXXX");
  if (!mkdtemp(tmpl.data())) return;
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
  qm::runtime::SetFolderOverridesForTesting((dir / "res").string() + "/", (dir / "cache").string() + "/");
  qm::resources::LoadResource("ui/html/main.html", &compiled, &compiled_size, scratch);
  std::vector<File> files = {
      {"4 KiB loose page", "ui/html/bench_page.html", std::string(4096, 'p'), true},
      {"5 MiB loose picture", "ui/css/images/bench_picture.jpg", RandomBytes(5u << 20, 7), true},
      // A size that is no power of two: both servers' last step is partial.
      {"4.8 MB loose picture", "ui/css/images/bench_picture_odd.jpg", RandomBytes(5000077, 11), true},
      {"compiled-in page", "ui/html/main.html",
       compiled ? std::string(reinterpret_cast<const char*>(compiled), static_cast<size_t>(compiled_size)) : "", false},
  };
  for (const auto& f : files) {
    if (f.loose) WriteFile(dir / "res" / f.path, f.bytes);
    WriteFile(dir / "www" / f.path, f.bytes);
  }
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);

  Nginx nginx(dir / "www");
  if (!Endpoint().running() || !nginx.up()) {
    std::printf("wrk table: a server did not start\n");
  } else {
    const std::string cpus =
        (Cpus().servers.empty() ? "any" : Cpus().servers) + "/" + (Cpus().client.empty() ? "any" : Cpus().client);
    std::printf(
        "\nwrk, medians of %d rounds of %d s (ratio: median of the rounds' ratios, lowest-highest),\n"
        "servers on cpus %s, wrk on cpus %s\n",
        rounds, seconds, Cpus().servers.empty() ? "(any)" : Cpus().servers.c_str(),
        Cpus().client.empty() ? "(any)" : Cpus().client.c_str());
    std::printf(
        "(flt: page faults per 100 answers, medians; MiB: peak resident memory, ours the bench process, nginx its\n"
        "master and workers summed, after the row)\n");
    std::printf(
        "%-20s %5s %11s %11s %7s %13s %9s %9s %7s %9s %9s %7s %13s %6s %6s %11s %11s %13s %11s %8s %8s %7s %7s %6s  "
        "%s\n",
        "file", "conns", "ours req/s", "nginx req/s", "ratio", "(low-high)", "ours p99", "nginx p99", "p99 x",
        "ours cpu", "nginx cpu", "cpu x", "(low-high)", "ours w", "ngx w", "busy% ours", "busy% ngx", "wrk cpu",
        "wrk w", "ours flt", "ngx flt", "ours MB", "ngx MB", "load", "cpus srv/wrk");
    const std::string secret = std::string(qm::resources::kResourceSecretHeader) + ": " + Endpoint().secret();
    const char* only = getenv("QM_BENCH_WRK_ONLY");
    const std::vector<int> server_cpus = ParseCpuList(Cpus().servers), client_cpus = ParseCpuList(Cpus().client);
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    for (const auto& f : files) {
      if (only && std::string(f.label).find(only) == std::string::npos) continue;
      for (int connections : {1, 8, 64}) {
        // A short warm-up of each, then the rounds.
        Wrk(Endpoint().port(), f.path, connections, 1, secret);
        Wrk(nginx.port(), f.path, connections, 1, "");
        std::vector<double> ours_rps, ref_rps, ours_p99, ref_p99, ratios, ours_cpu_us, ref_cpu_us, ours_wakes,
            ref_wakes, ours_srv, ref_srv, ours_cli, ref_cli, ours_wrk_us, ref_wrk_us, ours_wrk_w, ref_wrk_w, ours_flt,
            ref_flt;
        std::string error;
        for (int round = 0; round < rounds && error.empty(); ++round) {
          WrkResult ours, ref;
          double ours_cpu = 0, ref_cpu = 0, ours_wake = 0, ref_wake = 0, ours_faults = 0, ref_faults = 0;
          auto run_ours = [&] {
            double before = OwnCpuSeconds(), woken = OwnWakeups(), faulted = OwnFaults();
            CpuTicks ticks = ReadCpuTicks();
            ours = Wrk(Endpoint().port(), f.path, connections, seconds, secret);
            CpuTicks after = ReadCpuTicks();
            ours_faults = OwnFaults() - faulted;
            ours_cpu = OwnCpuSeconds() - before;
            ours_wake = OwnWakeups() - woken;
            ours_srv.push_back(BusyPercent(ticks, after, server_cpus));
            ours_cli.push_back(BusyPercent(ticks, after, client_cpus));
          };
          auto run_ref = [&] {
            double before = TreeCpuSeconds(nginx.pid()), woken = TreeWakeups(nginx.pid()),
                   faulted = TreeFaults(nginx.pid());
            CpuTicks ticks = ReadCpuTicks();
            ref = Wrk(nginx.port(), f.path, connections, seconds, "");
            CpuTicks after = ReadCpuTicks();
            ref_faults = TreeFaults(nginx.pid()) - faulted;
            ref_cpu = TreeCpuSeconds(nginx.pid()) - before;
            ref_wake = TreeWakeups(nginx.pid()) - woken;
            ref_srv.push_back(BusyPercent(ticks, after, server_cpus));
            ref_cli.push_back(BusyPercent(ticks, after, client_cpus));
          };
          if (round % 2 == 0) {
            run_ours();
            run_ref();
          } else {
            run_ref();
            run_ours();
          }
          if (!ours.error.empty() || !ref.error.empty()) {
            error = ours.error + " " + ref.error;
            break;
          }
          ours_rps.push_back(ours.rps);
          ref_rps.push_back(ref.rps);
          ours_p99.push_back(ours.p99_ms);
          ref_p99.push_back(ref.p99_ms);
          ratios.push_back(ours.rps / ref.rps);
          if (ours.requests > 0 && ref.requests > 0) {
            ours_cpu_us.push_back(ours_cpu * 1e6 / ours.requests);
            ref_cpu_us.push_back(ref_cpu * 1e6 / ref.requests);
            ours_wakes.push_back(ours_wake / ours.requests);
            ref_wakes.push_back(ref_wake / ref.requests);
            ours_wrk_us.push_back(ours.wrk_cpu_s * 1e6 / ours.requests);
            ref_wrk_us.push_back(ref.wrk_cpu_s * 1e6 / ref.requests);
            ours_wrk_w.push_back(ours.wrk_wakeups / ours.requests);
            ref_wrk_w.push_back(ref.wrk_wakeups / ref.requests);
            ours_flt.push_back(ours_faults * 100 / ours.requests);
            ref_flt.push_back(ref_faults * 100 / ref.requests);
          }
        }
        if (!error.empty()) {
          std::printf("%-20s %5d  %s\n", f.label, connections, error.c_str());
          continue;
        }
        double p99_ours = median(ours_p99), p99_ref = median(ref_p99);
        char spread[32];
        std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
        double cpu_ours = median(ours_cpu_us), cpu_ref = median(ref_cpu_us);
        // The rounds' own processor ratios nginx / ours, lowest and highest.
        double cpu_low = 0, cpu_high = 0;
        for (size_t i = 0; i < ours_cpu_us.size() && i < ref_cpu_us.size(); ++i) {
          if (ours_cpu_us[i] <= 0) continue;
          double x = ref_cpu_us[i] / ours_cpu_us[i];
          cpu_low = cpu_low == 0 ? x : std::min(cpu_low, x);
          cpu_high = std::max(cpu_high, x);
        }
        char cpu_spread[32];
        std::snprintf(cpu_spread, sizeof cpu_spread, "(%.2f-%.2f)", cpu_low, cpu_high);
        double load[1] = {0};
        getloadavg(load, 1);
        char busy_ours[32], busy_ref[32], wrk_cpu[48], wrk_w[48];
        std::snprintf(wrk_cpu, sizeof wrk_cpu, "%.0f/%.0f", median(ours_wrk_us), median(ref_wrk_us));
        std::snprintf(wrk_w, sizeof wrk_w, "%.1f/%.1f", median(ours_wrk_w), median(ref_wrk_w));
        std::snprintf(busy_ours, sizeof busy_ours, "%.0f/%.0f", median(ours_srv), median(ours_cli));
        std::snprintf(busy_ref, sizeof busy_ref, "%.0f/%.0f", median(ref_srv), median(ref_cli));
        std::printf(
            "%-20s %5d %11.0f %11.0f %6.2fx %13s %9.2f %9.2f %6.2fx %9.1f %9.1f %6.2fx %13s %6.1f %6.1f %11s %11s %13s "
            "%11s %8.1f %8.1f %7.1f %7.1f %6.1f  %s\n",
            f.label, connections, median(ours_rps), median(ref_rps), median(ratios), spread, p99_ours, p99_ref,
            p99_ref > 0 ? p99_ours / p99_ref : 0.0, cpu_ours, cpu_ref, cpu_ours > 0 ? cpu_ref / cpu_ours : 0.0,
            cpu_spread, median(ours_wakes), median(ref_wakes), busy_ours, busy_ref, wrk_cpu, wrk_w, median(ours_flt),
            median(ref_flt), PeakMib(getpid()), TreePeakMib(nginx.pid()), load[0], cpus.c_str());
        std::fflush(stdout);
      }
    }
  }
  qm::runtime::SetFolderOverridesForTesting("", "");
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
