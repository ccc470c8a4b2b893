// Throughput of the script workers and the post-to-reply latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scripthost/thread_set.h"

namespace qm::scripthost {
namespace {

// Counts run replies; lives for the whole run (never freed by Release).
class CountingCallback : public QueryCallback {
 public:
  void AddRef() override {}
  void Release() override {}
  void Success(const std::u16string&) override {
    std::lock_guard<std::mutex> g(lock_);
    ++replies_;
    cv_.notify_all();
  }
  void Failure(int32_t, const std::u16string&) override {}
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return replies_ >= n; });
  }
  uint64_t replies() {
    std::lock_guard<std::mutex> g(lock_);
    return replies_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  uint64_t replies_ = 0;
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

void RunBatch(benchmark::State& state, int workers) {
  ThreadSet& set = Workers();
  constexpr int kBatch = 2000;
  static CountingCallback cb;
  for (auto _ : state) {
    uint64_t target = cb.replies() + kBatch;
    for (int i = 0; i < kBatch; ++i)
      set.Post(i % workers, &cb, false, false, "n = n + 1", 0);
    cb.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TasksOneWorker(benchmark::State& state) { RunBatch(state, 1); }
void BM_TasksSixWorkers(benchmark::State& state) { RunBatch(state, kWorkerCount); }

void BM_PostToReplyLatency(benchmark::State& state) {
  ThreadSet& set = Workers();
  static CountingCallback cb;
  std::vector<double> micros;
  for (auto _ : state) {
    uint64_t target = cb.replies() + 1;
    auto start = std::chrono::steady_clock::now();
    set.Post(MAIN_THREAD, &cb, false, false, "n = n + 1", 0);
    cb.WaitFor(target);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

BENCHMARK(BM_TasksOneWorker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TasksSixWorkers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToReplyLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::scripthost

BENCHMARK_MAIN();
