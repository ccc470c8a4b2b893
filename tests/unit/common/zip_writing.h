// The byte-level pieces the tests' zip writers share: little-endian fields,
// raw deflate and the writing side of the zip format's traditional
// encryption.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace qm::test {

inline void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string RawDeflate(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The encrypting side of the zip format's traditional encryption.
class ZipEncrypter {
 public:
  explicit ZipEncrypter(const std::string& password) {
    for (char c : password) Update(static_cast<uint8_t>(c));
  }
  uint8_t Encrypt(uint8_t plain) {
    uint32_t t = (keys_[2] | 2) & 0xffffu;
    uint8_t c = plain ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    Update(plain);
    return c;
  }
  char Encrypt(char plain) { return static_cast<char>(Encrypt(static_cast<uint8_t>(plain))); }

 private:
  void Update(uint8_t c) {
    const z_crc_t* table = get_crc_table();
    keys_[0] = table[(keys_[0] ^ c) & 0xff] ^ (keys_[0] >> 8);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    uint8_t b = static_cast<uint8_t>(keys_[1] >> 24);
    keys_[2] = table[(keys_[2] ^ b) & 0xff] ^ (keys_[2] >> 8);
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

}  // namespace qm::test
