/*
 * Computes MD5 digests incrementally over a caller-owned Md5 record, from a memory block or from a
 * whole open file. Update counts the bytes, keeps a partial block in `buffer` and hands each full
 * 64-byte block to Transform, which folds it into the four state words. Final appends the padding
 * and the bit length through Update itself, then writes the state out as the digest; the record
 * must go through Init again before it is reused. Md5Hex and Md5OfFd run the whole Init, Update,
 * Final sequence and differ only in where the bytes come from.
 */
#include "runtime/md5.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::runtime {

namespace {

// Every shift used by Transform lies between 4 and 23, so `32 - c` never reaches 32, which would
// be undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Reads the word little-endian byte by byte, so the digest does not depend on the host's byte
// order or on the block's alignment.
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The round functions in forms that keep the dependency on the previous
// step's result short: the message word and constant are added first, and
// G is split into two terms whose first does not wait for b.
#define QM_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QM_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QM_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The macro expands to three statements without braces, so each use stands alone as a statement
// and takes no trailing semicolon.
#define QM_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += (x) + (t);                         \
  (a) += f((b), (c), (d));                  \
  (a) = Rotl((a), (s)) + (b);
// G(b, c, d) = (b & d) | (c & ~d); the two terms never share a bit, so they
// may be added one after the other.
#define QM_MD5_STEP_G(a, b, c, d, x, t, s) \
  (a) += (x) + (t);                        \
  (a) += (c) & ~(d);                       \
  (a) += (b) & (d);                        \
  (a) = Rotl((a), (s)) + (b);

}  // namespace

// Sets the standard starting state and a zero count; it must run before the first Update, because
// the fields are not otherwise initialised.
void Md5::Init() {
  byte_count[0] = 0;
  byte_count[1] = 0;
  state[0] = 0x67452301u;
  state[1] = 0xefcdab89u;
  state[2] = 0x98badcfeu;
  state[3] = 0x10325476u;
  std::memset(buffer, 0, sizeof buffer);
}

// Runs four rounds of sixteen steps over the block's sixteen little-endian words, rotating which
// register each step updates. Every step adds its message word and constant, applies the round
// function and rotates, and the working copies are then added back into the state.
void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The first round takes the words in their own order; later rounds visit them in the orders
  // listed in their step arguments.
  QM_MD5_STEP(QM_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
  QM_MD5_STEP(QM_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
  QM_MD5_STEP(QM_MD5_F, c, d, a, b, x[2], 0x242070db, 17)
  QM_MD5_STEP(QM_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
  QM_MD5_STEP(QM_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
  QM_MD5_STEP(QM_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
  QM_MD5_STEP(QM_MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
  QM_MD5_STEP(QM_MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
  QM_MD5_STEP(QM_MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
  QM_MD5_STEP(QM_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
  QM_MD5_STEP(QM_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
  QM_MD5_STEP(QM_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
  QM_MD5_STEP(QM_MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
  QM_MD5_STEP(QM_MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
  QM_MD5_STEP(QM_MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
  QM_MD5_STEP(QM_MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

  QM_MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5)
  QM_MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9)
  QM_MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14)
  QM_MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
  QM_MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5)
  QM_MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9)
  QM_MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14)
  QM_MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
  QM_MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5)
  QM_MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9)
  QM_MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14)
  QM_MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20)
  QM_MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5)
  QM_MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
  QM_MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14)
  QM_MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

  QM_MD5_STEP(QM_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
  QM_MD5_STEP(QM_MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
  QM_MD5_STEP(QM_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
  QM_MD5_STEP(QM_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
  QM_MD5_STEP(QM_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
  QM_MD5_STEP(QM_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
  QM_MD5_STEP(QM_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
  QM_MD5_STEP(QM_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
  QM_MD5_STEP(QM_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
  QM_MD5_STEP(QM_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
  QM_MD5_STEP(QM_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
  QM_MD5_STEP(QM_MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
  QM_MD5_STEP(QM_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
  QM_MD5_STEP(QM_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
  QM_MD5_STEP(QM_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
  QM_MD5_STEP(QM_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

  QM_MD5_STEP(QM_MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
  QM_MD5_STEP(QM_MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
  QM_MD5_STEP(QM_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
  QM_MD5_STEP(QM_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
  QM_MD5_STEP(QM_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
  QM_MD5_STEP(QM_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
  QM_MD5_STEP(QM_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
  QM_MD5_STEP(QM_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
  QM_MD5_STEP(QM_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
  QM_MD5_STEP(QM_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
  QM_MD5_STEP(QM_MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
  QM_MD5_STEP(QM_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
  QM_MD5_STEP(QM_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
  QM_MD5_STEP(QM_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
  QM_MD5_STEP(QM_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
  QM_MD5_STEP(QM_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

  state[0] += a;
  // Adding the working values back into the previous state is what chains each block to the blocks
  // before it.
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The count is advanced before any data is consumed, so `have`, taken from the old count, is the
// number of bytes already waiting in `buffer`.
void Md5::Update(const void* data, uint32_t length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t have = byte_count[0] & 63;
  uint32_t low = byte_count[0] + length;
  // Carry into the high word: with a low word of 0xFFFFFFF0 and a length of 0x20, `low` wraps to
  // 0x10 and the high word goes up by one.
  if (low < byte_count[0]) ++byte_count[1];
  byte_count[0] = low;
  if (have) {
    uint32_t need = 64 - have;
    // Too little to complete the pending block: the bytes wait in the buffer for the next call.
    if (length < need) {
      std::memcpy(buffer + have, p, length);
      return;
    }
    std::memcpy(buffer + have, p, need);
    Transform(buffer);
    p += need;
    length -= need;
  }
  // Full blocks are compressed straight from the caller's memory, without being copied into
  // `buffer`.
  while (length >= 64) {
    Transform(p);
    p += 64;
    length -= 64;
  }
  if (length) std::memcpy(buffer, p, length);
}

void Md5::Final(uint8_t digest[16]) {
  // The bit length is taken before padding, because the Update calls below also advance the count.
  uint64_t bits = ((static_cast<uint64_t>(byte_count[1]) << 32) | byte_count[0]) * 8u;
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  uint32_t n = byte_count[0] & 63;
  static const uint8_t kPad[64] = {0x80};
  // The padding brings the count to 56 modulo 64, leaving room for the 8 length bytes: 55 bytes
  // pending take 1 pad byte, 56 take 64, and 0 take 56. Only the first pad byte is 0x80 and the
  // rest are zero.
  Update(kPad, n < 56 ? 56 - n : 120 - n);
  // Afterwards the count is a multiple of 64, so the final block has been compressed and `state`
  // holds the result.
  Update(length_bytes, 8);
  for (int i = 0; i < 4; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state[i]);
    digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 8);
    digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 16);
    digest[4 * i + 3] = static_cast<uint8_t>(state[i] >> 24);
  }
}

// Each byte becomes two digits, high nibble first.
std::string Md5DigestHex(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string Md5Hex(const void* data, size_t size) {
  Md5 md5;
  md5.Init();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Update takes a 32-bit length, so larger inputs are fed in 1 GiB pieces; a size of 0 skips
    // the loop and gives the digest of empty input.
    uint32_t chunk = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
    md5.Update(p, chunk);
    p += chunk;
    size -= chunk;
  }
  uint8_t digest[16];
  md5.Final(digest);
  return Md5DigestHex(digest);
}

bool Md5OfFd(int fd, uint8_t digest[16]) {
  Md5 md5;
  md5.Init();
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    // Positioned reads from offset 0 leave the descriptor's file position untouched; a read
    // interrupted by a signal is retried at the same offset.
    ssize_t r = pread(fd, buf.data(), buf.size(), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    // A read never exceeds the 64 KiB buffer, so the count fits the 32-bit length.
    md5.Update(buf.data(), uint32_t(r));
    off += r;
  }
  md5.Final(digest);
  return true;
}

}  // namespace qm::runtime
