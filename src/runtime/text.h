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
