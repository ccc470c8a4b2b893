// The script workers: task throughput as tasks spread over 1..6 workers (and
// the ratio six / one), the post-to-reply time of an idle worker, and the CPU
// the idle set uses. All in one run:
//   - throughput: one thread posts batches of 2000 tasks round-robin over the
//     first N workers and waits for all their run replies;
//   - post-to-reply: one task at a time to a worker that has been idle for
//     2 ms (parked) and for 10 us, from just before Post to the run reply's
//     arrival on the worker;
//   - idle CPU: the process's CPU time (user + system) while the six workers
//     sit idle for QM_IDLE_SECONDS (default 3) seconds, after the load above.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripthost/thread_set.h"

namespace qm::scripthost {
namespace {

using Clock = std::chrono::steady_clock;

// Counts run replies and keeps the time of the last one; lives for the whole
// run (never freed by Release). Only the reply that reaches the awaited count
// wakes the waiting thread, so the count itself costs the workers little.
class CountingCallback : public QueryCallback {
 public:
  void AddRef() override {}
  void Release() override {}
  void Success(const std::u16string&) override {
    last_reply_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    uint64_t n = replies_.fetch_add(1) + 1;
    if (n >= target_.load()) {
      std::lock_guard<std::mutex> g(lock_);
      cv_.notify_all();
    }
  }
  void Failure(int32_t, const std::u16string&) override {}
  void WaitFor(uint64_t n) {
    target_.store(n);
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return replies_.load() >= n; });
  }
  uint64_t replies() const { return replies_.load(); }
  Clock::time_point last_reply() const {
    return Clock::time_point(Clock::duration(last_reply_.load(std::memory_order_relaxed)));
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::atomic<uint64_t> replies_{0};
  std::atomic<uint64_t> target_{std::numeric_limits<uint64_t>::max()};
  std::atomic<Clock::rep> last_reply_{0};
};

ThreadSet& Workers() {
  static ThreadSet* set = [] {
    SetScriptLoader([](const std::string&, std::string* bytes) {
      *bytes = "n = 0";
      return true;
    });
    auto* s = new ThreadSet;
    s->Init(kWorkerCount);
    return s;
  }();
  return *set;
}

long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void BM_Tasks(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  ThreadSet& set = Workers();
  constexpr int kBatch = 2000;
  static CountingCallback cb;
  const long switches0 = ContextSwitches();
  for (auto _ : state) {
    uint64_t target = cb.replies() + kBatch;
    for (int i = 0; i < kBatch; ++i) set.Post(i % workers, &cb, false, false, "n = n + 1", 0);
    cb.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Context switches of the whole process per task.
  state.counters["switches_per_task"] =
      static_cast<double>(ContextSwitches() - switches0) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_Tasks)->DenseRange(1, kWorkerCount)->UseRealTime()->Unit(benchmark::kMillisecond);

// Collects tasks/s per worker count.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || !r.counters.count("items_per_second")) continue;
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      int n = std::atoi(name.c_str() + slash + 1);
      if (n >= 1 && n <= kWorkerCount) rate_[n] = double(r.counters.at("items_per_second"));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate_[kWorkerCount + 1] = {};
};

// Post-to-reply times of single tasks to an idle worker, in microseconds,
// sorted; each task is posted `idle` after the previous reply.
std::vector<double> IdleLatencies(int samples, std::chrono::microseconds idle) {
  ThreadSet& set = Workers();
  static CountingCallback cb;
  std::vector<double> micros;
  for (int i = 0; i < samples; ++i) {
    const auto until = cb.last_reply() + idle;
    if (idle >= std::chrono::milliseconds(1)) std::this_thread::sleep_until(until);
    while (Clock::now() < until) {
    }
    uint64_t target = cb.replies() + 1;
    auto start = Clock::now();
    set.Post(MAIN_THREAD, &cb, false, false, "n = n + 1", 0);
    cb.WaitFor(target);
    micros.push_back(std::chrono::duration<double, std::micro>(cb.last_reply() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace
}  // namespace qm::scripthost

int main(int argc, char** argv) {
  using namespace qm::scripthost;
  benchmark::Initialize(&argc, argv);
  Workers();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("tasks/s by workers:");
  for (int n = 1; n <= kWorkerCount; ++n) std::printf(" %d: %.2fM", n, reporter.rate_[n] / 1e6);
  std::printf("\n");
  if (reporter.rate_[1] > 0)
    std::printf("throughput ratio (six workers / one): %.2f\n", reporter.rate_[kWorkerCount] / reporter.rate_[1]);

  // A worker idle for 2 ms is parked; one idle for 10 us is still watching
  // its queue.
  for (auto idle : {std::chrono::microseconds(2000), std::chrono::microseconds(10)}) {
    std::vector<double> micros = IdleLatencies(500, idle);
    std::printf("post-to-reply, worker idle >= %ld us: median %.1f us, p99 %.1f us (%zu tasks)\n",
                static_cast<long>(idle.count()), micros[micros.size() / 2], micros[micros.size() * 99 / 100],
                micros.size());
  }

  const char* env = std::getenv("QM_IDLE_SECONDS");
  const double seconds = env ? std::atof(env) : 3.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle CPU of the six workers: %.2f ms over %.1f s (%.3f%% of one core)\n", cpu * 1e3, wall,
              100.0 * cpu / wall);
  return 0;
}
