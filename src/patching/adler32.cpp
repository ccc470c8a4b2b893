#include "patching/adler32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::patching {

namespace {

constexpr uint32_t kBase = 65521;

#if defined(__x86_64__)
// One block of whole 32-byte chunks. With s1 the running byte sum, every
// chunk adds to s2: 32 * (s1 before the chunk) + sum((32 - t) * x[t]).
__attribute__((target("avx2"))) void Avx2Block(uint32_t* a, uint32_t* b, const uint8_t* p, size_t chunks) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i vs1 = zero;       // byte sums, 4 x u64
  __m256i vs1_prev = zero;  // sum over chunks of vs1 before the chunk, 4 x u64
  __m256i vs2 = zero;       // weighted sums, 8 x i32
  for (size_t i = 0; i < chunks; ++i) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    vs1_prev = _mm256_add_epi64(vs1_prev, vs1);
    vs1 = _mm256_add_epi64(vs1, _mm256_sad_epu8(v, zero));
    vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
  }
  alignas(32) uint64_t s1[4], s1p[4];
  alignas(32) int32_t s2[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(s1), vs1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s1p), vs1_prev);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s2), vs2);
  uint64_t sum1 = s1[0] + s1[1] + s1[2] + s1[3];
  uint64_t sum1p = s1p[0] + s1p[1] + s1p[2] + s1p[3];
  uint64_t sum2 = 0;
  for (int k = 0; k < 8; ++k) sum2 += uint32_t(s2[k]);
  uint64_t n = 32 * uint64_t(chunks);
  uint64_t nb = uint64_t(*b) + n * uint64_t(*a) + 32 * sum1p + sum2;
  *a = uint32_t((uint64_t(*a) + sum1) % kBase);
  *b = uint32_t(nb % kBase);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

uint32_t VcdAdler32(uint32_t adler, const uint8_t* data, size_t len) {
#if defined(__x86_64__)
  if (len >= 64 && HaveAvx2()) {
    uint32_t a = adler & 0xffff, b = adler >> 16;
    // Blocks small enough that no 32-bit lane of the weighted sums can
    // overflow (each chunk adds at most 255 * 528 to all lanes together).
    constexpr size_t kChunksPerBlock = 4096;
    while (len >= 32) {
      size_t chunks = len / 32;
      if (chunks > kChunksPerBlock) chunks = kChunksPerBlock;
      Avx2Block(&a, &b, data, chunks);
      data += 32 * chunks;
      len -= 32 * chunks;
    }
    adler = (b << 16) | a;
  }
#endif
  return uint32_t(adler32_z(adler, data, len));
}

}  // namespace qm::patching
