// MD5 message digest (RFC 1321). The record is owned by the caller:
// Init, Update any number of times, Final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::runtime {

struct Md5 {
  uint32_t byte_count[2];  // bytes fed so far, low word first
  uint32_t state[4];
  uint8_t buffer[64];

  void Init();
  void Update(const void* data, uint32_t length);
  void Final(uint8_t digest[16]);
  // Compresses one 64-byte block into the state.
  void Transform(const uint8_t block[64]);
};

// 32 lower-case hex digits of the digest of `size` bytes.
std::string Md5Hex(const void* data, size_t size);
// 32 lower-case hex digits of a 16-byte digest.
std::string Md5DigestHex(const uint8_t digest[16]);

// MD5 of the whole content of an open file, from its start (the file
// position is left alone). A file of zero bytes has the digest of empty
// content. False when a read fails.
bool Md5OfFd(int fd, uint8_t digest[16]);

}  // namespace qm::runtime
