// Page -> Lua -> page round trip through the real launcher, offscreen: the
// bench page sends 1000 calls one after another (after 50 warm-up calls) with
// util.$exec to worker 0, then echoes a 1 MiB text ten times (ASCII, then
// CJK), then ASCII texts of 16, 48, 64 and 256 KiB (how the cost grows with
// the size), and writes the median and the 99th percentile of the small
// round trips and the median of the larger ones (performance.now) into the
// cache folder. Then six callers at once, each sending its calls one after
// another (100 small ones, or three 1 MiB echoes): all to worker 0, then
// caller i to worker i, alternating, three pairs of rounds; a round's figure
// is the whole time of the six callers (a throughput: the same work both
// ways), and the ratio one worker / six workers is taken within each pair
// (1 or more: six workers at least as fast as one).
// Beside each row its page faults and processor time per call (the
// launcher's, the page renderer's, the rest of its process tree's) and the
// peak resident sizes so far.
//
//   qm_bridge_page_bench   (QM_SOURCE_DIR and QM_LAUNCHER as for the tests)
//
// With QM_BENCH_BASE_LAUNCHER naming another build's launcher, both run in
// the same process, in QM_BENCH_PAIRS pairs (default 4) whose order
// alternates (the other build first in the odd pairs); each figure is then
// printed as the median and range of each side and the median and range of
// the pairs' ratio other / this build (above 1: this build smaller), with
// the load average before every run.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../common/bench_host.h"
#include "unit/common/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using Figures = std::map<std::string, double>;

std::string LoadAverage() {
  std::string load = LauncherRoot::Read("/proc/loadavg");
  if (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

// The page's figures: one flat JSON object of numbers and booleans
// (true 1, false 0).
Figures ParseFlat(const std::string& text) {
  Figures out;
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string::npos) {
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) break;
    std::string key = text.substr(i + 1, end - i - 1);
    size_t colon = text.find_first_not_of(' ', end + 1);
    if (colon == std::string::npos || text[colon] != ':') {
      i = end + 1;
      continue;
    }
    const char* v = text.c_str() + colon + 1;
    while (*v == ' ') ++v;
    if (std::strncmp(v, "true", 4) == 0) {
      out[key] = 1;
    } else if (std::strncmp(v, "false", 5) == 0) {
      out[key] = 0;
    } else {
      char* stop = nullptr;
      double d = std::strtod(v, &stop);
      if (stop != v) out[key] = d;
    }
    i = static_cast<size_t>(v - text.c_str());
  }
  return out;
}

// One run of the bench page in a launcher; the page's text, or nothing.
std::optional<std::string> RunOnce(const fs::path& source, const std::string& launcher) {
  using namespace std::chrono_literals;
  setenv("QM_LAUNCHER", launcher.c_str(), 1);
  LauncherRoot root;
  if (!root.ok()) {
    std::fprintf(stderr, "launcher not built: %s\n", launcher.c_str());
    return std::nullopt;
  }
  if (int port = qm::bench::DebuggingPort()) root.SetEnv("QM_REMOTE_DEBUGGING_PORT", std::to_string(port));
  root.SetEnv("QM_TEST_NO_DEVTOOLS", "1");  // their window would take processor time meanwhile
  fs::path res = fs::path(root.root()) / "res";
  fs::copy(source / "tests/pages/bridge/fixture", res, fs::copy_options::recursive);
  fs::create_directories(res / "ui/js/lib");
  fs::copy_file(source / "node_modules/jquery/dist/jquery.min.js", res / "ui/js/lib/jquery-2.1.0.min.js");
  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/bridge_test.html?bench=1000"});
  std::string file = root.cache() + "bridge_bench.json";
  bool done = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 300s);
  kill(pid, SIGINT);  // ends the loop at once: no final gather to wait for
  root.WaitExit(pid, 30s);
  if (!done) {
    std::fprintf(stderr, "no figures from the bench page (%s)\n", launcher.c_str());
    return std::nullopt;
  }
  return LauncherRoot::Read(file);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Spread(const std::vector<double>& v, const char* format) {
  char buf[160];
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(buf, sizeof buf, f.c_str(), Median(v), *lo, *hi);
  return buf;
}

}  // namespace

// What the six-caller ratios are, printed with the figures.
const char kSixCallers[] =
    "six_*: six callers at once, all on worker 0 (one_worker) or caller i on worker i (six_workers); a round's "
    "time is the whole time of the same calls (a throughput); six_*_ratio: one_worker / six_workers within each "
    "alternating pair of rounds, median and range (1 or more: six workers at least as fast as one)";

int main() {
  const char* src = std::getenv("QM_SOURCE_DIR");
  fs::path source = src ? src : QM_BENCH_SOURCE_DIR;
  const char* ours_env = std::getenv("QM_LAUNCHER");
  const std::string ours = ours_env && *ours_env ? ours_env : QM_BENCH_LAUNCHER;
  if (!fs::exists(source / "node_modules/jquery/dist/jquery.min.js")) {
    std::fprintf(stderr, "jQuery not installed (tools/setup.sh runs npm ci)\n");
    return 1;
  }
  const char* base_env = std::getenv("QM_BENCH_BASE_LAUNCHER");
  if (!base_env || !*base_env) {
    std::string load = LoadAverage();
    std::optional<std::string> text = RunOnce(source, ours);
    if (!text) return 1;
    std::printf("bridge page round trips (real browser, worker 0; large_*: 1 MiB echoed; cpus %s; load %s): %s\n",
                qm::bench::Cpus().c_str(), load.c_str(), text->c_str());
    std::printf("%s\n", kSixCallers);
    return 0;
  }
  const std::string base = base_env;
  int pairs = 4;
  if (const char* p = std::getenv("QM_BENCH_PAIRS")) pairs = std::clamp(std::atoi(p), 1, 50);

  std::vector<Figures> base_runs, our_runs;
  std::printf("bridge page bench, %d pairs alternating; cpus %s\n  other: %s\n  this:  %s\n", pairs,
              qm::bench::Cpus().c_str(), base.c_str(), ours.c_str());
  for (int i = 0; i < pairs; ++i) {
    const bool base_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool is_base = (k == 0) == base_first;
      std::string load = LoadAverage();
      std::optional<std::string> text = RunOnce(source, is_base ? base : ours);
      if (!text) return 1;
      (is_base ? base_runs : our_runs).push_back(ParseFlat(*text));
      std::printf("  pair %d %s: load %s\n", i + 1, is_base ? "other" : "this ", load.c_str());
      std::fflush(stdout);
    }
  }

  // Every figure the page gave, in the order of their names; the ratio other /
  // this per pair (for the six-caller ratios, which are already ratios, the
  // sides side by side only).
  std::printf("%-36s %-28s %-28s %s\n", "figure", "other: median (range)", "this: median (range)",
              "other/this per pair: median (range)");
  for (const auto& [key, _] : our_runs.front()) {
    std::vector<double> a, b, r;
    for (int i = 0; i < pairs; ++i) {
      auto ia = base_runs[i].find(key), ib = our_runs[i].find(key);
      if (ia == base_runs[i].end() || ib == our_runs[i].end()) continue;
      a.push_back(ia->second);
      b.push_back(ib->second);
      if (ib->second != 0) r.push_back(ia->second / ib->second);
    }
    if (a.empty()) continue;
    const bool ratio_row =
        key.find("_ratio") != std::string::npos || key.find("_same") != std::string::npos || key == "calls";
    const char* format = key.find("_ratio") != std::string::npos ? "%.2f" : "%.1f";
    std::printf("%-36s %-28s %-28s %s\n", key.c_str(), Spread(a, format).c_str(), Spread(b, format).c_str(),
                ratio_row || r.empty() ? "" : Spread(r, "%.2f").c_str());
  }
  std::printf("%s\n", kSixCallers);
  return 0;
}
