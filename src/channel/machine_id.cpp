/*
 * Scrambles byte strings by XOR, first with a fixed 496-byte table and then with a process-wide
 * salt, and converts the result to and from upper-case hexadecimal. The salt lives in g_salt under
 * g_salt_mutex; SetCryptSalt fills it from caller bytes, while the machine-salt variants fill it
 * from platform::GetMacString and use it within the same lock hold. Because XOR undoes itself,
 * unscrambling repeats the same two XOR steps after decoding the hexadecimal. Until a salt is
 * first set, only the fixed table is applied.
 */
#include "channel/machine_id.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/network_adapters.h"

namespace qm::channel {

namespace {

constexpr uint8_t kFixedTable[kScrambleTableSize] = {
#include "channel/scramble_table.inc"
};

// The salt is process-wide; every read and write holds this lock, so a
// scramble never sees a salt that another thread is halfway through writing.
std::mutex g_salt_mutex;
std::array<uint8_t, kScrambleTableSize> g_salt{};
// Stays false until the first fill, so XorWithSaltLocked leaves bytes untouched before then; once
// set it is never cleared.
bool g_salt_set = false;

void FillSaltLocked(const uint8_t* in, size_t length) {
  // The input repeats cyclically: a 4-byte input ABCD gives a salt of ABCDABCD… across all 496
  // bytes.
  for (size_t i = 0; i < kScrambleTableSize; ++i) g_salt[i] = in[i % length];
  g_salt_set = true;
}

void XorWithSaltLocked(uint8_t* p, size_t n) {
  if (!g_salt_set) return;
  // The salt repeats every 496 bytes, so byte 500 is XORed with salt byte 4.
  for (size_t i = 0; i < n; ++i) p[i] ^= g_salt[i % kScrambleTableSize];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case letters also give -1, so "ab" fails to decode while "AB" gives 0xAB.
  return -1;
}

}  // namespace

bool SetCryptSalt(const void* bytes, size_t length) {
  // On this early return both the salt and g_salt_set keep whatever they held before.
  if (!bytes || length < 4) return false;
  std::lock_guard<std::mutex> lock(g_salt_mutex);
  FillSaltLocked(static_cast<const uint8_t*>(bytes), length);
  return true;
}

void XorWithFixedTable(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < n; ++i) p[i] ^= kFixedTable[i % kScrambleTableSize];
}

void XorWithSalt(void* buffer, size_t n) {
  std::lock_guard<std::mutex> lock(g_salt_mutex);
  XorWithSaltLocked(static_cast<uint8_t*>(buffer), n);
}

std::string HexEncodeUpper(const void* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: 0x3C becomes "3C".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

bool HexDecodeUpper(std::string_view text, std::vector<uint8_t>& out) {
  // Empty text passes and yields an empty out with true.
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = uint8_t(hi << 4 | lo);
  }
  // Assigned only after every pair has decoded, so a failure leaves out as it was.
  out = std::move(bytes);
  return true;
}

std::string ScrambleToHex(const void* bytes, size_t n) {
  // Works on a copy so the caller's buffer is left unchanged.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
  XorWithFixedTable(copy.data(), n);
  // Takes the lock on its own, so it uses whichever salt is set at this moment.
  XorWithSalt(copy.data(), n);
  return HexEncodeUpper(copy.data(), n);
}

bool UnscrambleFromHex(std::string_view text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  if (!HexDecodeUpper(text, bytes)) return false;
  XorWithFixedTable(bytes.data(), bytes.size());
  XorWithSalt(bytes.data(), bytes.size());
  out = std::move(bytes);
  return true;
}

std::string ScrambleToHexWithMachineSalt(const void* bytes, size_t n) {
  const std::string mac = platform::GetMacString();
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
  XorWithFixedTable(copy.data(), n);
  std::lock_guard<std::mutex> lock(g_salt_mutex);
  // The MAC string replaces any earlier salt and stays set after return, so later ScrambleToHex
  // and XorWithSalt calls use it too.
  FillSaltLocked(reinterpret_cast<const uint8_t*>(mac.data()), mac.size());
  XorWithSaltLocked(copy.data(), n);
  return HexEncodeUpper(copy.data(), n);
}

bool UnscrambleFromHexWithMachineSalt(std::string_view text, std::vector<uint8_t>& out) {
  const std::string mac = platform::GetMacString();
  std::vector<uint8_t> bytes;
  if (!HexDecodeUpper(text, bytes)) {
    // The salt is still set, as a call that sets it and then fails would.
    std::lock_guard<std::mutex> lock(g_salt_mutex);
    FillSaltLocked(reinterpret_cast<const uint8_t*>(mac.data()), mac.size());
    return false;
  }
  XorWithFixedTable(bytes.data(), bytes.size());
  {
    std::lock_guard<std::mutex> lock(g_salt_mutex);
    FillSaltLocked(reinterpret_cast<const uint8_t*>(mac.data()), mac.size());
    XorWithSaltLocked(bytes.data(), bytes.size());
  }
  out = std::move(bytes);
  return true;
}

}  // namespace qm::channel
