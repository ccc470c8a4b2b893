// GBK JSON texts read the way a page reads them: converted by the system's
// iconv (as the browser converts an answer to UTF-16 before the page parses
// it), then parsed by a real JSON parser. Also the characters whose GBK trail
// byte is 0x5C ('\'), found with the same iconv.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// A strict conversion: throws on any byte the source encoding refuses.
inline std::string Iconv(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || il != 0) throw std::runtime_error("iconv refused the text");
  out.resize(out.size() - ol);
  return out;
}

struct GbkCharacter {
  std::string utf8;
  std::string gbk;
};

// Every BMP character that GBK writes as a lead byte and the trail 0x5C.
inline std::vector<GbkCharacter> TrailBackslashCharacters() {
  std::vector<GbkCharacter> out;
  iconv_t cd = iconv_open("GBK", "UTF-8");
  for (uint32_t u = 0x80; u <= 0xFFFF; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    std::string utf8;
    if (u < 0x800) {
      utf8 += static_cast<char>(0xC0 | u >> 6);
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | u >> 12);
      utf8 += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    }
    char buf[8];
    char* ip = utf8.data();
    size_t il = utf8.size();
    char* op = buf;
    size_t ol = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    std::string gbk(buf, sizeof buf - ol);
    if (gbk.size() == 2 && gbk[1] == '\\') out.push_back({utf8, gbk});
  }
  iconv_close(cd);
  return out;
}

// A GBK JSON text as the page sees it.
inline nlohmann::json ParseGbkJson(std::string_view gbk) { return nlohmann::json::parse(Iconv("UTF-8", "GBK", gbk)); }

// A UTF-16 answer (as the query callbacks get them) as the page sees it.
inline nlohmann::json ParseUtf16Json(const std::u16string& text) {
  std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  return nlohmann::json::parse(Iconv("UTF-8", "UTF-16LE", bytes));
}

}  // namespace qm::test
