// Decoding speed against the reference tools on the same inputs:
//   VCDIFF: a 64 MiB delta (made by `xdelta3 -e -S none`) decoded by us and
//           by `xdelta3 -d`;
//   bsdiff: a patch made by `bsdiff` applied by us and by `bspatch`.
// Prints the best of five runs of each and the ratio reference / ours
// (above 1.0: we are faster). Usage: qm_patching_bench [work folder]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "patching/exports_patching.h"
#include "unit/patching/test_util.h"
#include "patching/vcdiff.h"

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

double Best(int runs, const std::function<bool()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The delta read from its file as decoding goes (the package applier's way).
class FdInput : public VcdInput {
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

  double ours = Best(5, [&] {
    // The delta is read from its file each time, as the package applier reads
    // its record.
    std::vector<uint8_t> d = ReadBytes(P("delta"));
    int s = open(P("src").c_str(), O_RDONLY);
    int o = open(P("ours").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = DecodeDeltaToFile(d.data(), d.size(), s, o);
    close(s);
    close(o);
    return rc == 0;
  });
  double ours_stream = Best(5, [&] {
    int d = open(P("delta").c_str(), O_RDONLY);
    int s = open(P("src").c_str(), O_RDONLY);
    int o = open(P("ours_stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FdInput in(d);
    int rc = DecodeDeltaStreamToFile(&in, s, o);
    close(d);
    close(s);
    close(o);
    return rc == 0;
  });
  double ref = Best(5, [&] { return RunTool({"xdelta3", "-d", "-f", "-s", P("src"), P("delta"), P("ref")}) == 0; });
  if (ours < 0 || ours_stream < 0 || ref < 0 || !SameFiles(P("ours"), P("target")) ||
      !SameFiles(P("ours_stream"), P("target")) || !SameFiles(P("ref"), P("target"))) {
    fprintf(stderr, "vcdiff decode failed or differs\n");
    return 1;
  }
  printf("vcdiff: ours (delta in memory) %.3f s, ratio %.2fx\n", ours, ref / ours);
  printf("vcdiff: ours (delta streamed) %.3f s, xdelta3 -d %.3f s, ratio %.2fx\n", ours_stream, ref,
         ref / ours_stream);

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
  double bours = Best(5, [&] { return qm_bspatch(P("old").c_str(), P("bours").c_str(), P("patch").c_str()) == 0; });
  double bref = Best(5, [&] { return RunTool({"bspatch", P("old"), P("bref"), P("patch")}) == 0; });
  if (bours < 0 || bref < 0 || !SameFiles(P("bours"), P("new")) || !SameFiles(P("bref"), P("new"))) {
    fprintf(stderr, "bspatch failed or differs\n");
    return 1;
  }
  printf("bsdiff: ours %.3f s, bspatch %.3f s, ratio %.2fx\n", bours, bref, bref / bours);
  return 0;
}
