// Page -> Lua -> page round trip through the real launcher, offscreen: the
// bench page sends 1000 calls one after another (after 50 warm-up calls) with
// util.$exec to worker 0, then echoes a 1 MiB text ten times (ASCII, then
// CJK), then ASCII texts of 16, 48, 64 and 256 KiB (how the cost grows with
// the size), and writes the median and the 99th percentile of the small
// round trips and the median of the larger ones (performance.now) into the
// cache folder. Then six callers at once, each sending its calls one after
// another (100 small ones, or three 1 MiB echoes): all to worker 0, then
// caller i to worker i; the medians of three rounds each and their ratio
// (one worker / six workers: 1 or more when six workers are as fast).
// Beside each row its page faults per call (the launcher's, and those of the
// rest of its process tree) and the peak resident sizes so far.
//   qm_bridge_page_bench   (QM_SOURCE_DIR and QM_LAUNCHER as for the tests)
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../common/bench_host.h"
#include "unit/common/launcher_process.h"

int main() {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  const char* src = std::getenv("QM_SOURCE_DIR");
  fs::path source = src ? src : QM_BENCH_SOURCE_DIR;
  if (!std::getenv("QM_LAUNCHER")) setenv("QM_LAUNCHER", QM_BENCH_LAUNCHER, 1);
  LauncherRoot root;
  if (!root.ok()) {
    std::fprintf(stderr, "launcher not built\n");
    return 1;
  }
  if (int port = qm::bench::DebuggingPort()) root.SetEnv("QM_REMOTE_DEBUGGING_PORT", std::to_string(port));
  root.SetEnv("QM_TEST_NO_DEVTOOLS", "1");  // their window would take processor time meanwhile
  fs::path res = fs::path(root.root()) / "res";
  fs::path jquery = source / "node_modules/jquery/dist/jquery.min.js";
  if (!fs::exists(jquery)) {
    std::fprintf(stderr, "jQuery not installed (tools/setup.sh runs npm ci)\n");
    return 1;
  }
  fs::copy(source / "tests/pages/bridge/fixture", res, fs::copy_options::recursive);
  fs::create_directories(res / "ui/js/lib");
  fs::copy_file(jquery, res / "ui/js/lib/jquery-2.1.0.min.js");
  std::string load = LauncherRoot::Read("/proc/loadavg");
  if (!load.empty() && load.back() == '\n') load.pop_back();
  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/bridge_test.html?bench=1000"});
  std::string file = root.cache() + "bridge_bench.json";
  bool done = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 300s);
  kill(pid, SIGINT);  // ends the loop at once: no final gather to wait for
  root.WaitExit(pid, 30s);
  if (!done) {
    std::fprintf(stderr, "no figures from the bench page\n");
    return 1;
  }
  std::printf("bridge page round trips (real browser, worker 0; large_*: 1 MiB echoed; cpus %s; load %s): %s\n",
              qm::bench::Cpus().c_str(), load.c_str(), LauncherRoot::Read(file).c_str());
  return 0;
}
