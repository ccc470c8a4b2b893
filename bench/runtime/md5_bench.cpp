// MD5 throughput of our digest against OpenSSL's on the same buffer in the
// same run, printed as a ratio (ours / OpenSSL's; 1.0 is equal speed).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/md5.h"

namespace {

std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(64u << 20);
    uint32_t x = 12345;
    for (auto& c : b) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return buf;
}

void BM_Md5Ours(benchmark::State& state) {
  const auto& buf = Buffer();
  for (auto _ : state) {
    Md5 md5;
    md5.Init();
    md5.Update(buf.data(), static_cast<uint32_t>(buf.size()));
    uint8_t d[16];
    md5.Final(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_Md5OpenSsl(benchmark::State& state) {
  const auto& buf = Buffer();
  for (auto _ : state) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buf.data(), buf.size(), d, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

BENCHMARK(BM_Md5Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Collects the two rates to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      double rate = r.counters.count("bytes_per_second") ? double(r.counters.at("bytes_per_second")) : 0.0;
      std::string name = r.benchmark_name();
      if (name.find("Ours") != std::string::npos) ours_ = rate;
      if (name.find("OpenSsl") != std::string::npos) openssl_ = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ours_ = 0, openssl_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Identical digests first: the comparison is only worth something then.
  const auto& buf = Buffer();
  unsigned char ref[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), ref, &len, EVP_md5(), nullptr);
  if (Md5DigestHex(ref) != Md5Hex(buf.data(), buf.size())) {
    std::fprintf(stderr, "digests differ\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.openssl_ > 0)
    std::printf("md5 throughput ratio (ours / OpenSSL): %.2f (%.0f MB/s vs %.0f MB/s)\n",
                reporter.ours_ / reporter.openssl_, reporter.ours_ / 1e6, reporter.openssl_ / 1e6);
  return 0;
}
