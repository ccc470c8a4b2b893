// Download of a large file from the services double over loopback HTTPS:
// the launcher's download export against the curl tool (`curl -o`) fetching
// the same address with the same authority and routing, in the same run.
// Prints the throughput of each, their ratio, and the peak memory of each
// download in a child process of its own at two file sizes (memory must not
// grow with the file).
//
//   qm_bench_download [MiB]      (default 256; the small size is a quarter)
//
// Both sides read from the same Python TLS server; when that server is the
// bottleneck it is so for both, and the ratio says so (close to 1).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/exports_net.h"
#include "net/routing.h"
#include "services/services_double.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `body` in a child process; its wall time and peak resident memory.
template <typename F>
Run InChild(F body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kib = usage.ru_maxrss;
  return r;
}

bool CurlTool(const std::string& url, const std::string& out, const qm::test::ServicesDouble& d) {
  std::vector<std::string> args = {
      "curl", "-sS", "-f", "--http1.1", "--cacert", d.ca_file(), "--connect-to", "::" + d.address(), "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  qm::net::NetGlobalInit();
  qm::test::ServicesDouble d;
  if (!d.ok()) {
    std::fprintf(stderr, "the services double did not start\n");
    return 1;
  }
  qm::net::SetServiceRouting(d.address(), d.ca_file());
  fs::path dir = fs::temp_directory_path() / ("qm_download_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("download over loopback HTTPS from the services double\n");
  std::printf("%8s %10s %12s %12s %8s %14s %14s\n", "MiB", "runs", "export MB/s", "curl MB/s", "ratio", "export peak",
              "curl peak");
  for (long size : {mib / 4, mib}) {
    std::string name = "bench_" + std::to_string(size) + "m.bin";
    d.Control("POST", "/_file", "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size << 20) + "}");
    std::string url = "https://cdn.quill-marsh.example/gen/" + name;
    std::string ours = (dir / "ours.bin").string(), theirs = (dir / "curl.bin").string();
    double best_ours = 1e9, best_curl = 1e9;
    long peak_ours = 0, peak_curl = 0;
    const int runs = 5;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
      // Alternate the order so neither side always finds a warmer cache.
      Run a, b;
      auto export_run = [&] {
        return qm_curl_download_file(url.c_str(), ours.c_str(), nullptr, 0, nullptr, nullptr) == 0;
      };
      auto curl_run = [&] { return CurlTool(url, theirs, d); };
      if (i % 2 == 0) {
        a = InChild(export_run);
        b = InChild(curl_run);
      } else {
        b = InChild(curl_run);
        a = InChild(export_run);
      }
      ok = a.ok && b.ok && fs::file_size(ours) == static_cast<uintmax_t>(size << 20) &&
           fs::file_size(theirs) == fs::file_size(ours);
      best_ours = std::min(best_ours, a.seconds);
      best_curl = std::min(best_curl, b.seconds);
      peak_ours = std::max(peak_ours, a.peak_kib);
      // curl runs as a grandchild: its memory is its own process's.
      peak_curl = std::max(peak_curl, b.peak_kib);
      fs::remove(ours);
      fs::remove(theirs);
    }
    if (!ok) {
      std::printf("%8ld  a download failed\n", size);
      continue;
    }
    double mb = static_cast<double>(size << 20) / 1e6;
    std::printf("%8ld %10d %12.1f %12.1f %7.2fx %11ld KiB %11ld KiB\n", size, runs, mb / best_ours, mb / best_curl,
                best_curl / best_ours, peak_ours, peak_curl);
    d.Control("POST", "/_file", "{\"name\":\"" + name + "\",\"size\":0}");
  }
  std::printf(
      "ratio: the export's throughput over curl's (best of the runs); peak: resident memory of the\n"
      "downloading process (the export's includes this benchmark's own pages)\n");
  fs::remove_all(dir);
  return 0;
}
