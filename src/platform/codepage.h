// Code-page conversions at the system boundary. Narrow texts of the native
// layer are GBK (code page 936, always); UTF-16 is char16_t; the system
// speaks UTF-8. Nothing here fails: characters that GBK cannot hold become a
// default character ('?' unless given), undecodable input bytes become
// U+FFFD (or '?' when the target is GBK).
#pragma once

#include <string>
#include <string_view>

namespace qm::platform::cp {

std::u16string GbkToUtf16(std::string_view gbk);
// The same into a buffer of the caller's with room for gbk.size() units (a
// GBK character never gives more than one); returns the units written.
size_t GbkToUtf16(std::string_view gbk, char16_t* out);
// `default_char` replaces every character GBK cannot hold; `used_default`,
// when given, tells whether that happened.
std::string Utf16ToGbk(std::u16string_view text, char default_char = '?', bool* used_default = nullptr);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

// The length of `text` cut to at most `units` code units without splitting a
// surrogate pair (a pair across the cut is left out whole).
size_t Utf16CutLength(std::u16string_view text, size_t units);

// True when every byte is below 0x80 (the text is the same in all three).
bool IsAscii(std::string_view text);

}  // namespace qm::platform::cp
