/*
 * Checks MD5 against known digests, through the one-call Md5Hex and through the streaming Md5
 * object. The streaming calls go Init, any number of Update calls, then Final into a 16-byte
 * array, which Md5DigestHex turns into lowercase hex. The tests split input across 64-byte block
 * edges, hit the padding cases where the length field does or does not fit in the last block, and
 * stream enough data that the bit count passes 32 bits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/md5.h"

namespace {

// Hashes the string's bytes by size in one call, so embedded NUL bytes count too.
std::string Digest(const std::string& s) { return qm::runtime::Md5Hex(s.data(), s.size()); }

// Inputs run from empty up to 80 bytes, so the longest spans more than one 64-byte block.
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Digest(c.in), c.want) << c.in;
}

TEST(Md5, PiecesGiveTheSameDigestAsOneCall) {
  std::string text;
  // Bytes i*7+3 wrap around through every char value, so the data is not one repeated byte.
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 7 + 3));
  const std::string whole = Digest(text);
  // Pieces of 1, 63, 64, 65 and 200 bytes give Update partial blocks, exact blocks and data
  // carried over a block edge; the last zero-length Update must leave the state unchanged.
  for (size_t piece : {1u, 63u, 64u, 65u, 200u}) {
    qm::runtime::Md5 md5;
    md5.Init();
    for (size_t off = 0; off < text.size(); off += piece)
      md5.Update(text.data() + off, static_cast<uint32_t>(std::min(piece, text.size() - off)));
    md5.Update(text.data(), 0);
    uint8_t d[16];
    md5.Final(d);
    EXPECT_EQ(qm::runtime::Md5DigestHex(d), whole) << piece;
  }
}

TEST(Md5, PaddingBoundaries) {
  // 55, 56 and 64 bytes: one or two final blocks.
  EXPECT_EQ(Digest(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(Digest(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(Digest(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(Md5, OneGibibyteStream) {
  // 1 GiB of zeros, fed in 1 MiB pieces; the byte count passes 2^30 and the
  // bit length needs more than 32 bits.
  std::vector<uint8_t> chunk(1 << 20, 0);
  qm::runtime::Md5 md5;
  md5.Init();
  for (int i = 0; i < 1024; ++i) md5.Update(chunk.data(), static_cast<uint32_t>(chunk.size()));
  uint8_t d[16];
  md5.Final(d);
  EXPECT_EQ(qm::runtime::Md5DigestHex(d), "cd573cfaace07e7949bc0c46028904ff");
}

}  // namespace
