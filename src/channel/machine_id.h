// The string scrambler shared by the channel and the string exports, salted
// with the machine id (platform/network_adapters.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::channel {

inline constexpr size_t kScrambleTableSize = 496;

// Salt: false (salt unchanged) when length < 4; otherwise byte i of the salt
// becomes input byte (i mod length) for i = 0..495 and the salt is set.
bool SetCryptSalt(const void* bytes, size_t length);

// byte i ^= table byte (i mod 496).
void XorWithFixedTable(void* buffer, size_t n);
// byte i ^= salt byte (i mod 496) when a salt is set; nothing otherwise.
void XorWithSalt(void* buffer, size_t n);

// Two upper-case digits per byte, high nibble first.
std::string HexEncodeUpper(const void* bytes, size_t n);
// False when the length is odd or a character is not in "0123456789ABCDEF".
bool HexDecodeUpper(std::string_view text, std::vector<uint8_t>& out);

// Copy, fixed table, salt, upper-case hexadecimal.
std::string ScrambleToHex(const void* bytes, size_t n);
// Hexadecimal decode (false and out untouched on bad text), fixed table, salt.
bool UnscrambleFromHex(std::string_view text, std::vector<uint8_t>& out);

// The string exports' steps done as one: set the salt to the machine id, then
// scramble (or unscramble) under the same hold of the salt, so that two
// workers calling at once never see each other's salt half-written.
std::string ScrambleToHexWithMachineSalt(const void* bytes, size_t n);
bool UnscrambleFromHexWithMachineSalt(std::string_view text, std::vector<uint8_t>& out);

}  // namespace qm::channel
