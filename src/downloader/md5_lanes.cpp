#include "downloader/md5_lanes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "downloader/fetch.h"
#include "platform/regular_file.h"

namespace qm::downloader {

namespace {

static_assert(std::endian::native == std::endian::little, "message words are read as little-endian");

// The additive constants, floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kAdd[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr int kMaxLanes = 4;
// Each lane reads this much at a time: four lanes' buffers stay within the
// processor's second-level cache, and few pages are touched fresh.
constexpr size_t kChunk = 64 << 10;

// Which message word step i adds.
constexpr int WordOf(int i) {
  switch (i / 16) {
    case 0:
      return i;
    case 1:
      return (5 * i + 1) % 16;
    case 2:
      return (3 * i + 5) % 16;
    default:
      return (7 * i) % 16;
  }
}

// The round functions, written so that x (the word the step before
// produced) comes in as late as possible: the terms of y and z alone are
// ready early, and the chain from step to step stays short.
constexpr uint32_t Mix(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0:
      return z ^ (x & (y ^ z));
    case 1:
      return (x & z) + (y & ~z);  // the two terms share no bit
    case 2:
      return x ^ (y ^ z);
    default:
      return y ^ (x | ~z);
  }
}

// Step I for every lane. The four state words take turns as a, b, c, d:
// at step I, a is word (4 - I % 4) % 4 and the others follow it.
template <int N, int I>
[[gnu::always_inline]] inline void Step(uint32_t (&s)[4][N], const uint8_t* const (&p)[N]) {
  constexpr int kA = (4 - I % 4) % 4, kB = (kA + 1) % 4, kC = (kA + 2) % 4, kD = (kA + 3) % 4;
  constexpr int kWord = WordOf(I), kRot = kShift[I / 16][I % 4];
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    uint32_t w;
    std::memcpy(&w, p[l] + 4 * kWord, 4);
    s[kA][l] = s[kB][l] + std::rotl((s[kA][l] + kAdd[I] + w) + Mix(I / 16, s[kB][l], s[kC][l], s[kD][l]), kRot);
  }
}

template <int N, int... I>
[[gnu::always_inline]] inline void Steps(uint32_t (&s)[4][N], const uint8_t* const (&p)[N],
                                         std::integer_sequence<int, I...>) {
  (Step<N, I>(s, p), ...);
}

// `blocks` 64-byte blocks into each of N states, lane l's from data[l].
template <int N>
void Blocks(uint32_t* const* states, const uint8_t* const* data, size_t blocks) {
  uint32_t s[4][N];
  for (int l = 0; l < N; ++l)
    for (int w = 0; w < 4; ++w) s[w][l] = states[l][w];
  for (size_t k = 0; k < blocks; ++k) {
    uint32_t before[4][N];
    const uint8_t* p[N];
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      p[l] = data[l] + 64 * k;
      for (int w = 0; w < 4; ++w) before[w][l] = s[w][l];
    }
    Steps<N>(s, p, std::make_integer_sequence<int, 64>{});
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l)
      for (int w = 0; w < 4; ++w) s[w][l] += before[w][l];
  }
  for (int l = 0; l < N; ++l)
    for (int w = 0; w < 4; ++w) states[l][w] = s[w][l];
}

void BlocksOf(int lanes, uint32_t* const* states, const uint8_t* const* data, size_t blocks) {
  switch (lanes) {
    case 1:
      return Blocks<1>(states, data, blocks);
    case 2:
      return Blocks<2>(states, data, blocks);
    case 3:
      return Blocks<3>(states, data, blocks);
    default:
      return Blocks<4>(states, data, blocks);
  }
}

// One file being hashed: its state and the bytes read but not yet hashed,
// buf[pos, len).
struct Lane {
  size_t file = 0;
  int fd = -1;
  uint32_t state[4];
  uint64_t hashed = 0;
  uint8_t* buf = nullptr;
  size_t pos = 0, len = 0;
  bool end = false, failed = false;
};

// Tops up a lane that holds less than a block; false on a read error.
bool Refill(Lane& l, std::atomic<int64_t>* done) {
  std::memmove(l.buf, l.buf + l.pos, l.len - l.pos);
  l.len -= l.pos;
  l.pos = 0;
  while (!l.end && l.len < 64) {
    ssize_t n = ::read(l.fd, l.buf + l.len, kChunk - l.len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) l.end = true;
    l.len += static_cast<size_t>(n);
    *done += n;
  }
  return true;
}

// The last bytes (fewer than a block), the padding and the length.
std::string Finish(Lane& l) {
  const size_t rest = l.len - l.pos;
  const uint64_t bits = (l.hashed + rest) * 8;
  uint8_t tail[128] = {};
  std::memcpy(tail, l.buf + l.pos, rest);
  tail[rest] = 0x80;
  const size_t blocks = rest < 56 ? 1 : 2;
  for (int i = 0; i < 8; ++i) tail[64 * blocks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  uint32_t* state = l.state;
  const uint8_t* data = tail;
  Blocks<1>(&state, &data, blocks);
  unsigned char md[16];
  std::memcpy(md, l.state, sizeof md);
  return HexDigest(md, sizeof md);
}

class Hasher {
 public:
  Hasher(const std::vector<std::filesystem::path>& paths, std::vector<std::string>* out, std::atomic<int64_t>* done)
      : paths_(paths), out_(*out), done_(done) {}

  // Hashes files taken from the shared list, up to `lanes` at a time.
  void Run(int lanes) {
    std::unique_ptr<uint8_t[]> space(new uint8_t[kChunk * static_cast<size_t>(lanes)]);
    Lane lane[kMaxLanes];
    int active = 0;
    while (active < lanes) {
      lane[active].buf = space.get() + kChunk * static_cast<size_t>(active);
      if (!Open(&lane[active])) break;
      ++active;
    }
    while (active > 0) {
      // Every lane gets at least one block, or ends and takes the next file.
      for (int k = 0; k < active;) {
        Lane& l = lane[k];
        if (l.len - l.pos < 64 && !Refill(l, done_)) l.failed = true;
        if (!l.failed && l.len - l.pos >= 64) {
          ++k;
          continue;
        }
        if (!l.failed) out_[l.file] = Finish(l);
        ::close(l.fd);
        if (Open(&l)) continue;
        // The last lane (with its own buffer) takes this one's place.
        std::swap(lane[k], lane[active - 1]);
        --active;
      }
      if (active == 0) break;
      size_t blocks = SIZE_MAX;
      uint32_t* states[kMaxLanes];
      const uint8_t* data[kMaxLanes];
      for (int k = 0; k < active; ++k) {
        blocks = std::min(blocks, (lane[k].len - lane[k].pos) / 64);
        states[k] = lane[k].state;
        data[k] = lane[k].buf + lane[k].pos;
      }
      BlocksOf(active, states, data, blocks);
      for (int k = 0; k < active; ++k) {
        lane[k].pos += 64 * blocks;
        lane[k].hashed += 64 * blocks;
      }
    }
  }

 private:
  // Starts the next file of the list that opens in `l`; false when none is
  // left.
  bool Open(Lane* l) {
    for (size_t i = next_++; i < paths_.size(); i = next_++) {
      int fd = platform::OpenRegularFileForRead(paths_[i].c_str());
      if (fd < 0) continue;
      l->file = i;
      l->fd = fd;
      std::memcpy(l->state, kInit, sizeof kInit);
      l->hashed = 0;
      l->pos = l->len = 0;
      l->end = l->failed = false;
      return true;
    }
    return false;
  }

  const std::vector<std::filesystem::path>& paths_;
  std::vector<std::string>& out_;
  std::atomic<int64_t>* done_;
  std::atomic<size_t> next_{0};
};

}  // namespace

std::vector<std::string> Md5OfFiles(const std::vector<std::filesystem::path>& paths, int threads,
                                    std::atomic<int64_t>* done) {
  std::vector<std::string> out(paths.size());
  if (paths.empty()) return out;
  // As many threads as there are files, at most `threads`; the files shared
  // evenly between them, at most kMaxLanes at a time on each.
  const size_t n = paths.size();
  const size_t t = std::min(n, static_cast<size_t>(std::max(threads, 1)));
  const int lanes = static_cast<int>(std::min<size_t>((n + t - 1) / t, kMaxLanes));
  Hasher hasher(paths, &out, done);
  std::vector<std::thread> pool;
  for (size_t k = 1; k < t; ++k) pool.emplace_back([&] { hasher.Run(lanes); });
  hasher.Run(lanes);
  for (std::thread& th : pool) th.join();
  return out;
}

}  // namespace qm::downloader
