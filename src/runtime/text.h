// The code-page conversions of the native layer. Narrow texts are GBK (code
// page 936, always this one), the browser side is UTF-16, web bodies and the
// wide log lines are UTF-8. Each conversion returns true; an empty input
// leaves the output untouched. Undecodable input is replaced, characters GBK
// cannot hold become '?'.
#pragma once

#include <string>
#include <string_view>

constexpr int s_gbk_code_page = 936;

bool GBK2UTF16(const std::string& in, std::u16string& out);
bool UTF82UTF16(const std::string& in, std::u16string& out);
bool UTF162GBK(const std::u16string& in, std::string& out);
bool UTF162UTF8(const std::u16string& in, std::string& out);
bool UTF82GBK(const std::string& in, std::string& out);

std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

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
