#include "runtime/lua_source_text.h"

#include <atomic>
#include <cstdint>

#include "platform/codepage.h"

namespace qm::runtime {
namespace {

// The GBK form of one UTF-16 unit: size 0 when GBK cannot hold it.
struct GbkBytes {
  unsigned char b[2];
  int size;
};

// GBK forms of the units met so far, each found once with one conversion
// and then looked up (one iconv call per character of a long CJK text took
// about 120 ns a character, on the GUI thread). An entry is 0 until known,
// then kKnown with kUnmappable, or with the bytes: one byte below 0x100, else
// lead << 8 | trail. Threads that race on an entry store the same value.
class GbkCache {
 public:
  static GbkBytes Lookup(char16_t unit) {
    uint32_t e = entries_[unit].load(std::memory_order_relaxed);
    if (e == 0) {
      e = Convert(unit);
      entries_[unit].store(e, std::memory_order_relaxed);
    }
    if (e & kUnmappable) return {{0, 0}, 0};
    uint32_t code = e & 0xFFFF;
    if (code < 0x100) return {{static_cast<unsigned char>(code), 0}, 1};
    return {{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF)}, 2};
  }

 private:
  static constexpr uint32_t kKnown = 1u << 31;
  static constexpr uint32_t kUnmappable = 1u << 16;

  static uint32_t Convert(char16_t unit) {
    bool unmappable = false;
    std::string bytes = platform::cp::Utf16ToGbk(std::u16string_view(&unit, 1), '?', &unmappable);
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    if (unmappable || bytes.empty() || bytes.size() > 2) return kKnown | kUnmappable;
    if (bytes.size() == 1) return kKnown | byte(0);
    return kKnown | byte(0) << 8 | byte(1);
  }

  static std::atomic<uint32_t> entries_[0x10000];
};

std::atomic<uint32_t> GbkCache::entries_[0x10000];

bool IsNewline(char16_t c) { return c == u'\n' || c == u'\r'; }
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

class Converter {
 public:
  // Room for two bytes a unit (a CJK text), so long texts grow only when
  // they hold characters written as escapes.
  explicit Converter(std::u16string_view s) : s_(s) { out_.reserve(s.size() * 2 + 16); }

  std::string Run() {
    // The lexer skips a first line that begins with '#'.
    if (!s_.empty() && s_[0] == u'#') LineComment();
    while (i_ < s_.size()) {
      char16_t c = s_[i_];
      if (c == u'-' && At(i_ + 1) == u'-') {
        out_ += "--";
        i_ += 2;
        size_t level;
        if (LongOpener(i_, &level))
          LongComment(level);
        else
          LineComment();
      } else if (c == u'[') {
        size_t level;
        if (LongOpener(i_, &level)) {
          LongString(level);
        } else {
          out_ += '[';
          ++i_;
        }
      } else if (c == u'"' || c == u'\'') {
        QuotedString(c);
      } else if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++i_;
      } else {
        CodeCharacter();
      }
    }
    return std::move(out_);
  }

 private:
  char16_t At(size_t k) const { return k < s_.size() ? s_[k] : u'\0'; }
  bool Has(size_t k) const { return k < s_.size(); }

  // The non-ASCII character at i_ (a surrogate pair is one); moves past it.
  std::u16string_view TakeCharacter() {
    size_t len = IsHighSurrogate(s_[i_]) && Has(i_ + 1) && IsLowSurrogate(s_[i_ + 1]) ? 2 : 1;
    std::u16string_view ch = s_.substr(i_, len);
    i_ += len;
    return ch;
  }

  // GBK bytes of one character; size 0 when GBK cannot hold it.
  static GbkBytes Gbk(std::u16string_view ch) {
    if (ch.size() == 1) return GbkCache::Lookup(ch[0]);
    // A surrogate pair: beyond the table (and beyond GBK).
    bool unmappable = false;
    std::string bytes = platform::cp::Utf16ToGbk(ch, '?', &unmappable);
    if (unmappable || bytes.empty() || bytes.size() > 2) return {{0, 0}, 0};
    GbkBytes g{{static_cast<unsigned char>(bytes[0]), 0}, static_cast<int>(bytes.size())};
    if (bytes.size() == 2) g.b[1] = static_cast<unsigned char>(bytes[1]);
    return g;
  }

  // A non-ASCII character outside strings.
  void CodeCharacter() {
    GbkBytes g = Gbk(TakeCharacter());
    bool high = g.size > 0;
    for (int k = 0; k < g.size; ++k) high = high && g.b[k] >= 0x80;
    if (high)
      out_.append(reinterpret_cast<const char*>(g.b), static_cast<size_t>(g.size));
    else
      out_ += '?';
  }

  // "[" "="* "[" at k: its level (the count of '=').
  bool LongOpener(size_t k, size_t* level) const {
    if (At(k) != u'[') return false;
    size_t e = k + 1;
    while (At(e) == u'=') ++e;
    if (!Has(e) || s_[e] != u'[') return false;
    *level = e - k - 1;
    return true;
  }

  // Where the long bracket of `level` whose content begins at k closes
  // (npos when it never does), scanning as the lexer does.
  size_t LongCloser(size_t k, size_t level) const {
    while (k < s_.size()) {
      if (s_[k] != u']') {
        ++k;
        continue;
      }
      size_t e = k + 1;
      while (At(e) == u'=') ++e;
      if (Has(e) && s_[e] == u']' && e - k - 1 == level) return k;
      k = e;
    }
    return std::u16string_view::npos;
  }

  void LineComment() {
    while (i_ < s_.size() && !IsNewline(s_[i_])) {
      if (s_[i_] < 0x80)
        out_ += static_cast<char>(s_[i_++]);
      else
        CodeCharacter();
    }
  }

  // Content of a long comment, and of a long string that never closes: no
  // byte written here can be a ']'.
  void LongContent(size_t end) {
    while (i_ < end) {
      size_t run = i_;
      while (run < end && s_[run] < 0x80) ++run;
      CopyAscii(i_, run);
      i_ = run;
      if (i_ < end) CodeCharacter();
    }
  }

  void CopyCloser(size_t level) {
    out_ += ']';
    out_.append(level, '=');
    out_ += ']';
    i_ += level + 2;
  }

  // ASCII units [from, to) as they are.
  void CopyAscii(size_t from, size_t to) {
    if (to <= from) return;
    size_t at = out_.size();
    out_.resize(at + (to - from));
    char* dst = out_.data() + at;
    for (size_t k = from; k < to; ++k) *dst++ = static_cast<char>(s_[k]);
  }

  void LongComment(size_t level) {
    size_t open = level + 2;
    CopyAscii(i_, i_ + open);
    i_ += open;
    size_t close = LongCloser(i_, level);
    LongContent(close == std::u16string_view::npos ? s_.size() : close);
    if (close != std::u16string_view::npos) CopyCloser(level);
  }

  void LongString(size_t level) {
    size_t open = level + 2;
    size_t start = i_ + open;
    size_t close = LongCloser(start, level);
    bool ascii = true;
    for (size_t k = start; k < (close == std::u16string_view::npos ? s_.size() : close); ++k)
      ascii = ascii && s_[k] < 0x80;
    if (ascii || close == std::u16string_view::npos) {
      // Unchanged, or never closed: a lexing error either way.
      CopyAscii(i_, start);
      i_ = start;
      LongContent(close == std::u16string_view::npos ? s_.size() : close);
      if (close != std::u16string_view::npos) CopyCloser(level);
      return;
    }
    // The same value as a quoted string.
    i_ = start;
    if (IsNewline(At(i_))) SkipNewline();
    out_ += '"';
    while (i_ < close) {
      char16_t c = s_[i_];
      if (IsNewline(c)) {
        SkipNewline();
        out_ += "\\n";
      } else if (c < 0x80) {
        ++i_;
        AppendEscaped(static_cast<char>(c));
      } else {
        StringCharacter();
      }
    }
    out_ += '"';
    i_ = close + level + 2;
  }

  // One newline as the lexer counts it: LF, CR, CR LF or LF CR.
  void SkipNewline() {
    char16_t first = s_[i_++];
    if (Has(i_) && IsNewline(s_[i_]) && s_[i_] != first) ++i_;
  }

  void AppendEscaped(char c) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '"') {
      out_ += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      AppendDecimal(static_cast<unsigned char>(c));
    } else {
      out_ += c;
    }
  }

  void AppendDecimal(unsigned char b) {
    out_ += '\\';
    out_ += static_cast<char>('0' + b / 100);
    out_ += static_cast<char>('0' + b / 10 % 10);
    out_ += static_cast<char>('0' + b % 10);
  }

  // A non-ASCII character inside a quoted string: its GBK bytes as they are,
  // unless one is a backslash (a trail byte 0x5C would start an escape);
  // then every byte as a decimal escape. No other byte of a GBK character
  // means anything inside a quoted string (a trail byte is 0x40 or above, so
  // never a quote or a newline).
  void StringCharacter() {
    GbkBytes g = Gbk(TakeCharacter());
    if (g.size == 0) {
      out_ += '?';
      return;
    }
    bool plain = true;
    for (int k = 0; k < g.size; ++k) plain = plain && g.b[k] >= 0x40 && g.b[k] != '\\';
    if (plain) {
      out_.append(reinterpret_cast<const char*>(g.b), static_cast<size_t>(g.size));
      return;
    }
    for (int k = 0; k < g.size; ++k) AppendDecimal(g.b[k]);
  }

  void QuotedString(char16_t quote) {
    out_ += static_cast<char>(quote);
    ++i_;
    while (i_ < s_.size()) {
      char16_t c = s_[i_];
      if (c == quote) {
        out_ += static_cast<char>(c);
        ++i_;
        return;
      }
      if (IsNewline(c)) return;  // an unfinished string: the lexer stops here too
      if (c == u'\\') {
        out_ += '\\';
        ++i_;
        if (!Has(i_)) return;
        char16_t e = s_[i_];
        if (IsNewline(e)) {
          size_t from = i_;
          SkipNewline();
          CopyAscii(from, i_);
        } else if (e < 0x80) {
          out_ += static_cast<char>(e);
          ++i_;
        } else {
          // Not an escape LuaJIT knows, and '?' is none either.
          TakeCharacter();
          out_ += '?';
        }
      } else if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++i_;
      } else {
        StringCharacter();
      }
    }
  }

  std::u16string_view s_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string LuaSourceToGbk(std::u16string_view source) { return Converter(source).Run(); }

}  // namespace qm::runtime
