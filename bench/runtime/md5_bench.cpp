// MD5 throughput of our digest against OpenSSL's on the same buffer in the
// same run, printed as a ratio (ours / OpenSSL's; 1.0 is equal speed). Then,
// when the file export is linked in, qm_md5sum on a 1 GiB file against the
// `openssl md5` command on the same file, alternately, printed as a ratio of
// their median wall times (openssl / ours; above 1.0 we are faster).
// QM_MD5_FILE_MIB sets the file size (0 skips that part).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "natives/exports_files.h"
#include "platform/path.h"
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
    qm::runtime::Md5 md5;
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

struct Timed {
  double wall = 0;  // seconds
  double sys = 0;   // seconds of system time
};

double SysSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// Runs `openssl md5 -r <file>` and returns its hex digest ("" on failure).
std::string OpenSslFileDigest(const std::string& file, Timed* t) {
  double sys0 = SysSeconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "openssl md5 -r '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, p) ? std::string(line) : std::string();
  int status = pclose(p);
  t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t->sys = SysSeconds(RUSAGE_CHILDREN) - sys0;
  if (status != 0 || out.size() < 32) return "";
  return out.substr(0, 32);
}

std::string OursFileDigest(const std::string& drive_path, Timed* t) {
  double sys0 = SysSeconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  uint8_t d[16] = {};
  bool ok = qm_md5sum(drive_path.c_str(), d);
  t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t->sys = SysSeconds(RUSAGE_SELF) - sys0;
  return ok ? qm::runtime::Md5DigestHex(d) : "";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// qm_md5sum against `openssl md5` on one file, five alternate rounds after a
// warm-up of each (the file is then in the page cache for both).
int CompareFileDigests() {
  const char* env = std::getenv("QM_MD5_FILE_MIB");
  const long mib = env ? std::atol(env) : 1024;
  if (mib <= 0) return 0;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qm_md5_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "big.bin";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 1;
    const auto& buf = Buffer();
    size_t left = static_cast<size_t>(mib) << 20;
    while (left > 0) {
      size_t n = std::min(left, buf.size());
      std::fwrite(buf.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
  }
  // The export takes a drive path; the bench's drive Q: is the scratch folder.
  qm::platform::SetDriveFolder('q', dir.string());
  const std::string drive_path = "Q:\\big.bin";

  Timed t;
  std::string ours = OursFileDigest(drive_path, &t);
  std::string theirs = OpenSslFileDigest(file.string(), &t);
  int status = 0;
  if (ours.empty() || ours != theirs) {
    std::fprintf(stderr, "file digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
    status = 1;
  } else {
    std::vector<double> ours_wall, ours_sys, theirs_wall, theirs_sys;
    for (int round = 0; round < 5; ++round) {
      OursFileDigest(drive_path, &t);
      ours_wall.push_back(t.wall);
      ours_sys.push_back(t.sys);
      OpenSslFileDigest(file.string(), &t);
      theirs_wall.push_back(t.wall);
      theirs_sys.push_back(t.sys);
    }
    const double ow = Median(ours_wall), tw = Median(theirs_wall);
    std::printf("md5 of a %ld MiB file: qm_md5sum %.3f s (sys %.3f s), openssl md5 %.3f s (sys %.3f s)\n", mib, ow,
                Median(ours_sys), tw, Median(theirs_sys));
    std::printf("md5 file ratio (openssl time / ours): %.2f\n", ow > 0 ? tw / ow : 0.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Identical digests first: the comparison is only worth something then.
  const auto& buf = Buffer();
  unsigned char ref[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), ref, &len, EVP_md5(), nullptr);
  if (qm::runtime::Md5DigestHex(ref) != qm::runtime::Md5Hex(buf.data(), buf.size())) {
    std::fprintf(stderr, "digests differ\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.openssl_ > 0)
    std::printf("md5 throughput ratio (ours / OpenSSL): %.2f (%.0f MB/s vs %.0f MB/s)\n",
                reporter.ours_ / reporter.openssl_, reporter.ours_ / 1e6, reporter.openssl_ / 1e6);
  return CompareFileDigests();
}
