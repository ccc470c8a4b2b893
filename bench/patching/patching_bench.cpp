// Decoding speed against the reference tools on the same inputs:
//   VCDIFF: a 64 MiB delta (made by `xdelta3 -e -S none`) decoded by us and
//           by `xdelta3 -d`;
//   bsdiff: a patch made by `bsdiff` applied by us and by `bspatch`;
//   compression: `qm_uncompress` of a 64 MiB stream against `gzip -d` and
//           `pigz -d` on the same deflate data, `qm_compress2` at levels 1, 6
//           and 9 against `pigz -p 1` at the same level.
// Prints the median of five runs of each, the ratio reference / ours (above
// 1.0: we are faster) and the processors the run was allowed. Usage:
// qm_patching_bench [work folder]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "patching/exports_patching.h"
#include "patching/vcdiff.h"
#include "unit/patching/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using qmtest::RunTool;
using qmtest::WriteFile;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = read(fd, out.data() + got, out.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
  }
  close(fd);
  return out;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    memcpy(&v[i], &x, 8);
  }
  return v;
}

// The median time of `runs` runs, or -1 when a run fails.
double Median(int runs, const std::function<bool()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The processors this process may run on, as "0,1".
std::string Cores() {
  cpu_set_t set;
  std::string out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The delta read from its file as decoding goes (the package applier's way).
class FdInput : public qm::patching::VcdInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  size_t Read(uint8_t* buf, size_t len) override {
    ssize_t r = read(fd_, buf, len);
    if (r < 0) failed_ = true;
    return r > 0 ? size_t(r) : 0;
  }
  bool failed() const override { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

bool SameFiles(const std::string& a, const std::string& b) { return ReadBytes(a) == ReadBytes(b); }

// Game-file-like data: text runs, zero runs and random bytes (compresses to
// about half).
std::vector<uint8_t> Compressible(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    uint32_t kind = rng() % 4;
    size_t len = 1 + rng() % 400;
    for (size_t i = 0; i < len && out.size() < n; ++i)
      out.push_back(kind == 0 ? uint8_t('a' + (i * 7 + len) % 26) : kind == 1 ? 0 : uint8_t(rng()));
  }
  return out;
}

// The whole-buffer exports against gzip and pigz on the same data. Each of
// our runs decompresses into a fresh buffer, as a caller does; the tools
// write to /dev/null.
bool Compression(const std::string& dir, const std::string& cores) {
  if (!qmtest::HaveTool("pigz") || !qmtest::HaveTool("gzip")) {
    printf("compression: gzip or pigz missing, skipped\n");
    return true;
  }
  const size_t kMiB = 1 << 20;
  std::vector<uint8_t> data = Compressible(64 * kMiB, 5);
  WriteFile(dir + "/plain", data);
  for (int level : {1, 6, 9}) {
    std::vector<uint8_t> z(data.size() + data.size() / 1000 + 1024);
    uint32_t zlen = 0;
    double ours = Median(5, [&] {
      zlen = uint32_t(z.size());
      return qm_compress2(z.data(), &zlen, data.data(), uint32_t(data.size()), level) == 0;
    });
    std::string lv = "-" + std::to_string(level);
    double pigz = Median(5, [&] { return RunTool({"pigz", "-p", "1", lv, "-c", dir + "/plain"}) == 0; });
    if (ours < 0 || pigz < 0) return false;
    printf("compress level %d: qm_compress2 %.3f s (%.1f%%), pigz -p 1 %.3f s, ratio %.2fx [cores %s]\n", level, ours,
           100.0 * zlen / double(data.size()), pigz, pigz / ours, cores.c_str());
  }
  // One deflate stream for both sides: the zlib form for the export, the
  // gzip form of the same level for the tools.
  std::vector<uint8_t> z(data.size() + data.size() / 1000 + 1024);
  uint32_t zlen = uint32_t(z.size());
  if (qm_compress2(z.data(), &zlen, data.data(), uint32_t(data.size()), 6) != 0) return false;
  z.resize(zlen);
  if (RunTool({"gzip", "-6", "-c", dir + "/plain"}, dir + "/plain.gz") != 0) return false;
  double ours = Median(5, [&] {
    std::unique_ptr<uint8_t[]> out(new uint8_t[data.size()]);
    uint32_t olen = uint32_t(data.size());
    return qm_uncompress(out.get(), &olen, z.data(), zlen) == 0 && olen == data.size();
  });
  double gz = Median(5, [&] { return RunTool({"gzip", "-d", "-c", dir + "/plain.gz"}) == 0; });
  double pz = Median(5, [&] { return RunTool({"pigz", "-d", "-c", dir + "/plain.gz"}) == 0; });
  if (ours < 0 || gz < 0 || pz < 0) return false;
  printf("uncompress 64 MiB: qm_uncompress %.3f s, gzip -d %.3f s (%.2fx), pigz -d %.3f s (%.2fx) [cores %s]\n", ours,
         gz, gz / ours, pz, pz / ours, cores.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  // A folder of this run's own: two runs at once must not share their files.
  std::filesystem::create_directories(base);
  std::string tmpl = base + "/qm_patching_bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    fprintf(stderr, "cannot make a work folder under %s\n", base.c_str());
    return 1;
  }
  std::string dir = tmpl;
  // The inputs are large: they go on every way out.
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_on_exit{dir};
  auto P = [&](const char* n) { return dir + "/" + n; };
  const std::string cores = Cores();

  // VCDIFF: a 64 MiB source; the target interleaves 64 KiB runs of the
  // source (in order) with 64 KiB of new bytes, so the delta carries 64 MiB.
  const size_t kMiB = 1 << 20;
  std::vector<uint8_t> src = Random(64 * kMiB, 1);
  std::vector<uint8_t> fresh = Random(64 * kMiB, 2);
  std::vector<uint8_t> target;
  target.reserve(128 * kMiB);
  for (size_t off = 0; off < src.size(); off += 64 * 1024) {
    target.insert(target.end(), src.begin() + long(off), src.begin() + long(off + 64 * 1024));
    target.insert(target.end(), fresh.begin() + long(off), fresh.begin() + long(off + 64 * 1024));
  }
  WriteFile(P("src"), src);
  WriteFile(P("target"), target);
  if (RunTool({"xdelta3", "-e", "-f", "-S", "none", "-B", std::to_string(64 * kMiB), "-s", P("src"), P("target"),
               P("delta")}) != 0) {
    fprintf(stderr, "xdelta3 -e failed\n");
    return 1;
  }
  std::vector<uint8_t> delta = ReadBytes(P("delta"));
  printf("vcdiff: source %zu MiB, target %zu MiB, delta %.1f MiB\n", src.size() / kMiB, target.size() / kMiB,
         double(delta.size()) / double(kMiB));

  // The delta held in memory, as the package applier holds a record: read
  // once, outside the timing.
  double ours = Median(5, [&] {
    int s = open(P("src").c_str(), O_RDONLY);
    int o = open(P("ours").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = qm::patching::DecodeDeltaToFile(delta.data(), delta.size(), s, o);
    close(s);
    close(o);
    return rc == 0;
  });
  double ours_stream = Median(5, [&] {
    int d = open(P("delta").c_str(), O_RDONLY);
    int s = open(P("src").c_str(), O_RDONLY);
    int o = open(P("ours_stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FdInput in(d);
    int rc = qm::patching::DecodeDeltaStreamToFile(&in, s, o);
    close(d);
    close(s);
    close(o);
    return rc == 0;
  });
  double ref = Median(5, [&] { return RunTool({"xdelta3", "-d", "-f", "-s", P("src"), P("delta"), P("ref")}) == 0; });
  if (ours < 0 || ours_stream < 0 || ref < 0 || !SameFiles(P("ours"), P("target")) ||
      !SameFiles(P("ours_stream"), P("target")) || !SameFiles(P("ref"), P("target"))) {
    fprintf(stderr, "vcdiff decode failed or differs\n");
    return 1;
  }
  printf("vcdiff: ours (delta in memory) %.3f s, ratio %.2fx [cores %s]\n", ours, ref / ours, cores.c_str());
  printf("vcdiff: ours (delta streamed) %.3f s, xdelta3 -d %.3f s, ratio %.2fx [cores %s]\n", ours_stream, ref,
         ref / ours_stream, cores.c_str());

  // bsdiff: a 16 MiB old file with scattered edits, insertions and deletions.
  std::vector<uint8_t> old_data = Random(16 * kMiB, 3);
  std::vector<uint8_t> new_data;
  std::mt19937 rng(4);
  for (size_t off = 0; off < old_data.size();) {
    size_t n = std::min<size_t>(old_data.size() - off, 20000 + rng() % 40000);
    new_data.insert(new_data.end(), old_data.begin() + long(off), old_data.begin() + long(off + n));
    for (int k = 0; k < 20; ++k) new_data[new_data.size() - 1 - rng() % n] ^= uint8_t(1 + rng() % 255);
    off += n;
    if (rng() % 3 == 0) off += rng() % 2000;
    if (rng() % 3 == 0)
      for (int k = rng() % 3000; k > 0; --k) new_data.push_back(uint8_t(rng()));
  }
  WriteFile(P("old"), old_data);
  WriteFile(P("new"), new_data);
  if (RunTool({"bsdiff", P("old"), P("new"), P("patch")}) != 0) {
    fprintf(stderr, "bsdiff failed\n");
    return 1;
  }
  printf("bsdiff: old %zu MiB, new %.1f MiB, patch %.2f MiB\n", old_data.size() / kMiB,
         double(new_data.size()) / double(kMiB), double(std::filesystem::file_size(P("patch"))) / double(kMiB));
  double bours = Median(5, [&] { return qm_bspatch(P("old").c_str(), P("bours").c_str(), P("patch").c_str()) == 0; });
  double bref = Median(5, [&] { return RunTool({"bspatch", P("old"), P("bref"), P("patch")}) == 0; });
  if (bours < 0 || bref < 0 || !SameFiles(P("bours"), P("new")) || !SameFiles(P("bref"), P("new"))) {
    fprintf(stderr, "bspatch failed or differs\n");
    return 1;
  }
  printf("bsdiff: ours %.3f s, bspatch %.3f s, ratio %.2fx [cores %s]\n", bours, bref, bref / bours, cores.c_str());
  return Compression(dir, cores) ? 0 : 1;
}
