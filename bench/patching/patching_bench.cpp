// Decoding speed against the reference tools on the same inputs:
//   VCDIFF: a 64 MiB delta (made by `xdelta3 -e -S none`) decoded by us and
//           by `xdelta3 -d`;
//   bsdiff: a patch made by `bsdiff` applied by us and by `bspatch`;
//   compression: `qm_uncompress` of a 64 MiB stream against `gzip -d` and
//           `pigz -d` on the same deflate data, `qm_compress2` at levels 1, 6
//           and 9 against `pigz -p 1` at the same level.
// Runs ours and the reference in alternating pairs, five of each, and prints
// the medians of time, page faults and peak memory, the ratio reference /
// ours (above 1.0: we are faster), the processors the run was allowed and
// the load. Usage:
// qm_patching_bench [work folder]
// QM_BENCH_ONLY=compression runs the compression rows alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// One side of a row: median time, and the median page faults (minor and
// major) and peak memory of a run. For our side, run in this process, the
// peak is what the run added above the resident size it started with (the
// caller's buffers it was handed are not counted, a buffer it had to fill
// is); for a tool, its whole resident peak.
struct Figures {
  double secs = -1;
  long faults = 0;
  double peak_mib = 0;
  double low = 0, high = 0;  // the fastest and slowest run
};

std::string Show(const Figures& f) {
  char b[128];
  snprintf(b, sizeof b, "%.3f s (%.3f-%.3f; %ld faults, peak %.1f MiB)", f.secs, f.low, f.high, f.faults, f.peak_mib);
  return b;
}

long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return atol(line.c_str() + n);
  return 0;
}

// Times one run of ours in this process.
bool RunOurs(const std::function<bool()>& f, double* secs, long* faults, double* peak_mib) {
  // Writing 5 sets the resident peak back to the present size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long rss0 = StatusKib("VmRSS:");
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = Clock::now();
  bool ok = f();
  *secs = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  *faults = (r1.ru_minflt - r0.ru_minflt) + (r1.ru_majflt - r0.ru_majflt);
  *peak_mib = double(std::max(0L, StatusKib("VmHWM:") - rss0)) / 1024.0;
  return ok;
}

// Where /usr/bin/time leaves a tool's usage: the resident peak a parent
// reads for a child it spawned includes the parent's own size at the spawn,
// so the tool runs under time(1), which is small.
std::string g_usage_file;

// Times one run of a tool (stdout to /dev/null), with its own usage.
bool RunReference(const std::vector<std::string>& argv, double* secs, long* faults, double* peak_mib) {
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M %R %F", "-o", g_usage_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  *secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long kib = 0, minor = 0, major = 0;
  std::ifstream in(g_usage_file);
  if (!(in >> kib >> minor >> major)) return false;
  *faults = minor + major;
  *peak_mib = double(kib) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class T>
T MedianOf(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ours and then the reference, `runs` times over (alternating, so that
// a change in the machine's load falls on both), and takes the medians.
// False when a run fails.
bool Pairs(int runs, const std::function<bool()>& ours, const std::vector<std::string>& ref, Figures* o, Figures* r) {
  std::vector<double> ot, rt, op, rp;
  std::vector<long> of, rf;
  for (int i = 0; i < runs; ++i) {
    double t, p;
    long f;
    if (!RunOurs(ours, &t, &f, &p)) return false;
    ot.push_back(t), of.push_back(f), op.push_back(p);
    if (!RunReference(ref, &t, &f, &p)) return false;
    rt.push_back(t), rf.push_back(f), rp.push_back(p);
  }
  *o = {MedianOf(ot), MedianOf(of), MedianOf(op), *std::min_element(ot.begin(), ot.end()),
        *std::max_element(ot.begin(), ot.end())};
  *r = {MedianOf(rt), MedianOf(rf), MedianOf(rp), *std::min_element(rt.begin(), rt.end()),
        *std::max_element(rt.begin(), rt.end())};
  return true;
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

// The system's load average over the last minute (the machine may be shared).
std::string Load() {
  double l[3];
  if (getloadavg(l, 3) < 1) return "?";
  char b[32];
  snprintf(b, sizeof b, "%.2f", l[0]);
  return b;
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
    // A fresh output buffer each time, as a caller makes one.
    const size_t room = data.size() + data.size() / 1000 + 1024;
    uint32_t zlen = 0;
    Figures o, r;
    std::string lv = "-" + std::to_string(level);
    if (!Pairs(
            5,
            [&] {
              std::unique_ptr<uint8_t[]> z(new uint8_t[room]);
              zlen = uint32_t(room);
              return qm_compress2(z.get(), &zlen, data.data(), uint32_t(data.size()), level) == 0;
            },
            {"pigz", "-p", "1", lv, "-c", dir + "/plain"}, &o, &r))
      return false;
    printf("compress level %d: qm_compress2 %s (%.1f%%), pigz -p 1 %s, ratio %.2fx [cores %s, load %s]\n", level,
           Show(o).c_str(), 100.0 * zlen / double(data.size()), Show(r).c_str(), r.secs / o.secs, cores.c_str(),
           Load().c_str());
  }
  {
    // Level 1 again into one output buffer kept across the calls (its pages
    // faulted in once, before the runs): what the caller's fresh buffer
    // costs is the difference to the level-1 row above.
    const size_t room = data.size() + data.size() / 1000 + 1024;
    std::vector<uint8_t> kept(room, 1);
    uint32_t zlen = 0;
    Figures o, r;
    if (!Pairs(
            5,
            [&] {
              zlen = uint32_t(room);
              return qm_compress2(kept.data(), &zlen, data.data(), uint32_t(data.size()), 1) == 0;
            },
            {"pigz", "-p", "1", "-1", "-c", dir + "/plain"}, &o, &r))
      return false;
    printf("compress level 1, output kept: qm_compress2 %s, pigz -p 1 %s, ratio %.2fx [cores %s, load %s]\n",
           Show(o).c_str(), Show(r).c_str(), r.secs / o.secs, cores.c_str(), Load().c_str());
  }
  // One deflate stream for both sides: the zlib form for the export, the
  // gzip form of the same level for the tools.
  std::vector<uint8_t> z(data.size() + data.size() / 1000 + 1024);
  uint32_t zlen = uint32_t(z.size());
  if (qm_compress2(z.data(), &zlen, data.data(), uint32_t(data.size()), 6) != 0) return false;
  z.resize(zlen);
  if (RunTool({"gzip", "-6", "-c", dir + "/plain"}, dir + "/plain.gz") != 0) return false;
  auto uncompress = [&] {
    std::unique_ptr<uint8_t[]> out(new uint8_t[data.size()]);
    uint32_t olen = uint32_t(data.size());
    return qm_uncompress(out.get(), &olen, z.data(), zlen) == 0 && olen == data.size();
  };
  Figures o, gz, o2, pz;
  if (!Pairs(5, uncompress, {"gzip", "-d", "-c", dir + "/plain.gz"}, &o, &gz) ||
      !Pairs(5, uncompress, {"pigz", "-d", "-c", dir + "/plain.gz"}, &o2, &pz))
    return false;
  printf("uncompress 64 MiB: qm_uncompress %s, gzip -d %s (%.2fx) [cores %s, load %s]\n", Show(o).c_str(),
         Show(gz).c_str(), gz.secs / o.secs, cores.c_str(), Load().c_str());
  printf("uncompress 64 MiB: qm_uncompress %s, pigz -d %s (%.2fx) [cores %s, load %s]\n", Show(o2).c_str(),
         Show(pz).c_str(), pz.secs / o2.secs, cores.c_str(), Load().c_str());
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
  g_usage_file = P("usage");
  if (access("/usr/bin/time", X_OK) != 0) {
    fprintf(stderr, "/usr/bin/time missing (the time package)\n");
    return 1;
  }
  const std::string cores = Cores();
  if (const char* only = getenv("QM_BENCH_ONLY"); only && std::string(only) == "compression")
    return Compression(dir, cores) ? 0 : 1;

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
  std::vector<std::string> xd = {"xdelta3", "-d", "-f", "-s", P("src"), P("delta"), P("ref")};
  Figures o, r, os, rs;
  bool ran = Pairs(
      5,
      [&] {
        int s = open(P("src").c_str(), O_RDONLY);
        int o = open(P("ours").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = qm::patching::DecodeDeltaToFile(delta.data(), delta.size(), s, o);
        close(s);
        close(o);
        return rc == 0;
      },
      xd, &o, &r);
  ran = ran && Pairs(
                   5,
                   [&] {
                     int d = open(P("delta").c_str(), O_RDONLY);
                     int s = open(P("src").c_str(), O_RDONLY);
                     int o = open(P("ours_stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                     FdInput in(d);
                     int rc = qm::patching::DecodeDeltaStreamToFile(&in, s, o);
                     close(d);
                     close(s);
                     close(o);
                     return rc == 0;
                   },
                   xd, &os, &rs);
  if (!ran || !SameFiles(P("ours"), P("target")) || !SameFiles(P("ours_stream"), P("target")) ||
      !SameFiles(P("ref"), P("target"))) {
    fprintf(stderr, "vcdiff decode failed or differs\n");
    return 1;
  }
  printf("vcdiff: ours (delta in memory) %s, xdelta3 -d %s, ratio %.2fx [cores %s, load %s]\n", Show(o).c_str(),
         Show(r).c_str(), r.secs / o.secs, cores.c_str(), Load().c_str());
  printf("vcdiff: ours (delta streamed) %s, xdelta3 -d %s, ratio %.2fx [cores %s, load %s]\n", Show(os).c_str(),
         Show(rs).c_str(), rs.secs / os.secs, cores.c_str(), Load().c_str());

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
  Figures bo, br;
  if (!Pairs(
          5, [&] { return qm_bspatch(P("old").c_str(), P("bours").c_str(), P("patch").c_str()) == 0; },
          {"bspatch", P("old"), P("bref"), P("patch")}, &bo, &br) ||
      !SameFiles(P("bours"), P("new")) || !SameFiles(P("bref"), P("new"))) {
    fprintf(stderr, "bspatch failed or differs\n");
    return 1;
  }
  printf("bsdiff: ours %s, bspatch %s, ratio %.2fx [cores %s, load %s]\n", Show(bo).c_str(), Show(br).c_str(),
         br.secs / bo.secs, cores.c_str(), Load().c_str());
  return Compression(dir, cores) ? 0 : 1;
}
