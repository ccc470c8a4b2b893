// The zip format's traditional password encryption (three 32-bit keys driven
// by CRC-32 steps), decryption side. minizip as Debian builds it reads
// encrypted entries raw only, so the readers of encrypted archives (the UI
// archive, the zip reader kit) decrypt with this. Header-only; needs zlib.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::platform::zipcrypt {

// Length of the encryption header in front of an encrypted entry's data.
inline constexpr size_t kHeaderSize = 12;

class ZipDecrypter {
 public:
  explicit ZipDecrypter(std::string_view password) {
    for (char c : password) Update(static_cast<uint8_t>(c));
  }
  uint8_t Decrypt(uint8_t c) {
    uint32_t t = (keys_[2] | 2) & 0xffffu;
    uint8_t plain = c ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    Update(plain);
    return plain;
  }
  void Decrypt(uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) data[i] = Decrypt(data[i]);
  }

 private:
  static uint32_t Crc(uint32_t crc, uint8_t b) {
    const z_crc_t* table = get_crc_table();
    return table[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  void Update(uint8_t c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// The value the last decrypted header byte must have: the CRC's top byte,
// or, for entries whose sizes follow the data (general flag bit 3), the high
// byte of the DOS time. `dos_date` is minizip's date << 16 | time.
inline uint8_t HeaderCheckByte(unsigned long flag, unsigned long crc, unsigned long dos_date) {
  return (flag & 8) ? static_cast<uint8_t>(dos_date >> 8) : static_cast<uint8_t>(crc >> 24);
}

}  // namespace qm::platform::zipcrypt
