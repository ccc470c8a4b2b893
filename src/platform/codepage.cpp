/*
 * Converts text among GBK, UTF-16 and UTF-8. GBK goes through one iconv descriptor per thread and
 * direction, while UTF-8 and UTF-16 are converted by hand. Pure-ASCII input skips iconv, since it
 * reads the same in all three encodings. Each conversion runs to the end of its input: undecodable
 * bytes become U+FFFD, unmappable characters become a default byte, and the descriptor's state is
 * reset after each replacement. When no GBK descriptor can be opened, ASCII is kept and everything
 * else is replaced; the GBK–UTF-8 pair goes through UTF-16.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace qm::platform::cp {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The native byte order is named so iconv reads and writes char16_t units exactly as they lie in
// memory.
const char* Utf16Name() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

// One iconv descriptor per direction and thread, opened on first use.
class Converter {
 public:
  // iconv_open yields (iconv_t)-1 on failure; that value is kept so ok() can report it and the
  // destructor closes only a real descriptor.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The reset comes before every use, so state left by an earlier conversion on this thread cannot
  // leak into the next one.
  iconv_t get() {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd_;
  }

 private:
  iconv_t cd_;
};

// thread_local gives each thread its own descriptor, opened on that thread's first call, because a
// descriptor carries conversion state.
Converter& GbkToUtf16Cd() {
  thread_local Converter c(Utf16Name(), "GBK");
  return c;
}
Converter& Utf16ToGbkCd() {
  thread_local Converter c("GBK", Utf16Name());
  return c;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// A high surrogate just before the cut would lose its low half, so the cut moves back one. For
// example, "a", a pair and "b" (4 units) cut to 2 gives 1.
size_t Utf16CutLength(std::u16string_view text, size_t units) {
  if (text.size() <= units) return text.size();
  return units > 0 && IsHighSurrogate(text[units - 1]) ? units - 1 : units;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

size_t GbkToUtf16(std::string_view gbk, char16_t* out) {
  if (gbk.empty()) return 0;
  if (IsAscii(gbk)) {
    std::copy(gbk.begin(), gbk.end(), out);
    return gbk.size();
  }
  Converter& conv = GbkToUtf16Cd();
  if (!conv.ok()) {
    // No GBK tables in this C library: keep ASCII, replace the rest.
    for (unsigned char c : gbk) *out++ = c < 0x80 ? char16_t(c) : kReplacement;
    return gbk.size();
  }
  iconv_t cd = conv.get();
  char* in = const_cast<char*>(gbk.data());
  size_t in_left = gbk.size();
  char* dst = reinterpret_cast<char*>(out);
  size_t dst_left = gbk.size() * sizeof(char16_t);
  while (in_left > 0) {
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // A result other than -1 means the whole input was converted; -1 leaves errno telling why
    // iconv stopped.
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;  // cannot happen with the room above
    // EILSEQ: a byte that starts no valid character; EINVAL: a cut-off
    // double-byte character at the end. Either way one replacement for one
    // byte, then go on.
    if (dst_left < sizeof(char16_t)) break;
    char16_t rep = kReplacement;
    std::memcpy(dst, &rep, sizeof rep);
    dst += sizeof rep;
    dst_left -= sizeof rep;
    // Skipping one byte resynchronizes: after a bad lead byte, the following byte is tried as a
    // fresh start. A lone lead byte at the end gives one U+FFFD and ends the loop.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // The units written are the bytes dst advanced, divided by two.
  return static_cast<size_t>(dst - reinterpret_cast<char*>(out)) / sizeof(char16_t);
}

std::u16string GbkToUtf16(std::string_view gbk) {
  std::u16string out;
  if (gbk.empty()) return out;
  if (IsAscii(gbk)) {
    out.assign(gbk.begin(), gbk.end());
    return out;
  }
  // Sizes the string to the worst case, converts into it, then shrinks it to the count written.
  out.resize(gbk.size());
  out.resize(GbkToUtf16(gbk, out.data()));
  return out;
}

std::string Utf16ToGbk(std::u16string_view text, char default_char, bool* used_default) {
  std::string out;
  if (used_default) *used_default = false;
  if (text.empty()) return out;
  bool ascii = true;
  for (char16_t c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.assign(text.begin(), text.end());
    return out;
  }
  Converter& conv = Utf16ToGbkCd();
  // A low surrogate is dropped, so a surrogate pair gives one default character, not two.
  if (!conv.ok()) {
    for (char16_t c : text) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (!IsLowSurrogate(c)) {
        out.push_back(default_char);
        if (used_default) *used_default = true;
      }
    }
    return out;
  }
  iconv_t cd = conv.get();
  // A GBK character takes at most two bytes and a replacement takes one, so this room exceeds any
  // output.
  out.resize(text.size() * 4 + 4);
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (p < end) {
    // Each pass restarts iconv at p; after a failure p sits on the unit iconv stopped at.
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(p));
    size_t in_left = (end - p) * sizeof(char16_t);
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    p = reinterpret_cast<const char16_t*>(in);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;
    // One character that GBK cannot hold (or a lone surrogate): one default
    // character in its place.
    size_t skip = 1;
    // A valid pair is one character, so both units are skipped for a single default character; a
    // lone surrogate skips one unit.
    if (IsHighSurrogate(*p) && p + 1 < end && IsLowSurrogate(p[1])) skip = 2;
    p += skip;
    if (dst_left == 0) break;
    *dst++ = default_char;
    --dst_left;
    if (used_default) *used_default = true;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(dst - out.data());
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // Each lead byte sets the continuation count, its payload bits and the least value that length
    // may encode. Bytes 0x80–0xC1 and 0xF5–0xFF never lead, so each becomes one replacement.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // k counts the bytes taken, lead included; it stops at a non-continuation byte or the input's
    // end, leaving k <= extra for a short sequence.
    int k = 1;
    for (; k <= extra && i + k < n; ++k) {
      unsigned char t = s[i + k];
      if ((t & 0xC0) != 0x80) break;
      cp = (cp << 6) | (t & 0x3F);
    }
    // For example, E2 82 then 'A' stops with k=2, so one U+FFFD covers two bytes and 'A' is
    // decoded next. ED A0 80 decodes to 0xD800, a surrogate, and is refused.
    if (k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A broken sequence: one replacement for the bytes taken so far.
      out.push_back(kReplacement);
      i += (k > 1 ? k : 1);
      if (k > extra) {
        // full length but invalid value (overlong or surrogate): already skipped
      }
      continue;
    }
    // For example, U+1F600 minus 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // No unit needs more than three bytes, and a pair takes four bytes for its two units.
  out.reserve(text.size() * 3);
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = text[i];
    // Only a high surrogate followed by a low one forms a code point; any other surrogate unit
    // becomes U+FFFD.
    if (IsHighSurrogate(text[i]) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return Utf16ToUtf8(GbkToUtf16(gbk));
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  return Utf16ToGbk(Utf8ToUtf16(utf8));
}

}  // namespace qm::platform::cp
