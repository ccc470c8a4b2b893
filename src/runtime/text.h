// GBK text helpers of the native layer. Narrow texts are GBK (code page 936,
// always this one); the conversions between GBK, UTF-16 and UTF-8 are
// platform/codepage.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::runtime {

// Bytes of the GBK character at gbk[i] (i < gbk.size()): 2 for a lead byte
// (0x81-0xFE) with a byte after it, else 1. Walks that must never split a
// double-byte character (whose trail byte can be '\\', ']' or a letter) step
// by it.
inline size_t GbkCharBytes(std::string_view gbk, size_t i) {
  auto c = static_cast<unsigned char>(gbk[i]);
  return c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() ? 2 : 1;
}

// The length of gbk's longest prefix of at most `room` bytes that ends on a
// whole character.
size_t GbkWholePrefix(std::string_view gbk, size_t room);

// The text without the blanks (space, tab, CR, LF) at either end.
std::string Trim(std::string_view text);

// Copies `text` into a caller's buffer of `size` bytes: cut to size - 1
// bytes and always terminated; nothing at all for a null buffer or a size of
// 0. A null text is an empty one. True when the whole text fitted.
bool CopyBounded(char* buffer, size_t size, std::string_view text);
bool CopyBounded(char* buffer, size_t size, const char* text);

// Copies `text` and its terminator into a caller's buffer of `size` bytes
// only when all of it fits; otherwise writes nothing. False for an empty
// text, which has nothing to give.
bool CopyWhole(char* buffer, int64_t size, std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

}  // namespace qm::runtime
