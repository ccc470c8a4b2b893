// Builds UI archives for tests: the 32-byte header and a zip whose entries
// are encrypted with the traditional zip password scheme (minizip's writer).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::test {

struct ArchiveEntry {
  std::string name;
  std::string bytes;
};

namespace detail {

inline void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// The traditional zip encryption, writing side.
class Encrypter {
 public:
  explicit Encrypter(const std::string& password) {
    for (char c : password) Update(static_cast<uint8_t>(c));
  }
  char Encrypt(char plain) {
    uint32_t t = (keys_[2] | 2) & 0xffffu;
    uint8_t k = static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    Update(static_cast<uint8_t>(plain));
    return static_cast<char>(static_cast<uint8_t>(plain) ^ k);
  }

 private:
  static uint32_t Crc(uint32_t crc, uint8_t b) { return get_crc_table()[(crc ^ b) & 0xff] ^ (crc >> 8); }
  void Update(uint8_t c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

inline std::string Deflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace detail

// The zip alone; an empty password stores entries unencrypted. Names ending
// in '/' are written as directories.
inline std::string BuildZip(const std::vector<ArchiveEntry>& entries, const std::string& password,
                            bool deflate = true) {
  std::string zip, central;
  uint32_t seed = 12345;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.bytes.data()), static_cast<uInt>(e.bytes.size())));
    bool dir = !e.name.empty() && e.name.back() == '/';
    uint16_t method = deflate && !dir ? 8 : 0;
    std::string data = method == 8 ? detail::Deflate(e.bytes) : e.bytes;
    uint16_t flag = 0;
    if (!password.empty() && !dir) {
      flag = 1;
      detail::Encrypter enc(password);
      std::string head;
      for (int i = 0; i < 11; ++i) {
        seed = seed * 1103515245u + 12345u;
        head.push_back(enc.Encrypt(static_cast<char>(seed >> 16)));
      }
      head.push_back(enc.Encrypt(static_cast<char>(crc >> 24)));
      for (char& c : data) c = enc.Encrypt(c);
      data = head + data;
    }
    uint32_t offset = static_cast<uint32_t>(zip.size());
    auto common = [&](std::string& s) {
      detail::Put16(s, 20);
      detail::Put16(s, flag);
      detail::Put16(s, method);
      detail::Put16(s, 0);        // time
      detail::Put16(s, 0x21);     // date 1980-01-01
      detail::Put32(s, crc);
      detail::Put32(s, static_cast<uint32_t>(data.size()));
      detail::Put32(s, static_cast<uint32_t>(e.bytes.size()));
      detail::Put16(s, static_cast<uint32_t>(e.name.size()));
      detail::Put16(s, 0);        // extra
    };
    detail::Put32(zip, 0x04034b50);
    common(zip);
    zip += e.name + data;
    detail::Put32(central, 0x02014b50);
    detail::Put16(central, 20);
    common(central);
    detail::Put16(central, 0);    // comment
    detail::Put16(central, 0);    // disk
    detail::Put16(central, 0);    // internal attributes
    detail::Put32(central, dir ? 0x10 : 0);
    detail::Put32(central, offset);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(zip.size());
  zip += central;
  detail::Put32(zip, 0x06054b50);
  detail::Put16(zip, 0);
  detail::Put16(zip, 0);
  detail::Put16(zip, static_cast<uint32_t>(entries.size()));
  detail::Put16(zip, static_cast<uint32_t>(entries.size()));
  detail::Put32(zip, static_cast<uint32_t>(central.size()));
  detail::Put32(zip, cd_offset);
  detail::Put16(zip, 0);
  return zip;
}

inline std::string ArchiveHeader(int revision) {
  char head[40];
  snprintf(head, sizeof head, "Mind if I roll need?    %08d", revision);
  return head;
}

inline std::string BuildUiArchive(int revision, const std::vector<ArchiveEntry>& entries,
                                  const std::string& password = "Kettlebrume5836") {
  return ArchiveHeader(revision) + BuildZip(entries, password);
}

}  // namespace qm::test
