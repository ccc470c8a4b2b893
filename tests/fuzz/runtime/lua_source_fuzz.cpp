// The Lua-aware conversion of page queries. The input picks UTF-16 text from
// an alphabet of Lua's special characters and characters whose GBK trail byte
// is ']' or '\' (and some GBK cannot hold). Properties:
//   - the text quoted as the page side quotes it (long bracket, quoted
//     string, table key and value) and converted lexes, as LuaJIT lexes
//     bytes, to exactly the tokens of the call, each string the plain GBK
//     conversion of the text;
//   - any text converts without a fault, and an ASCII text is unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "runtime/lua_source_text.h"

namespace {

const char16_t kAlphabet[] = {u'[',   u']',   u'=',   u'-',   u'"',   u'\'',  u'\\',  u'\n',  u'\r',  u'\0',
                              u'\t',  u' ',   u'a',   u'(',   u')',   u'0',   0x4E5A, 0x4E57, 0x4E2D, 0x6587,
                              0x0E01, 0xD83D, 0xDE00, 0x5F7C, 0x20AC, 0x00B7, 0x7F,   0x01};

// The page side's quoting (luaS of ui/js/init.js).
std::u16string LuaS(const std::u16string& t) {
  if (t.find_first_of(std::u16string(u"\r\0", 2)) == std::u16string::npos && (t.empty() || t[0] != u'\n')) {
    for (int level = 2; level < 16; ++level) {
      std::u16string eq(level, u'=');
      std::u16string tail = u"]" + eq;
      bool ends = t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
      if (t.find(tail + u"]") == std::u16string::npos && !ends) return u"[" + eq + u"[" + t + tail + u"]";
    }
  }
  std::u16string out = u"\"";
  for (char16_t c : t) {
    switch (c) {
      case u'\\':
        out += u"\\\\";
        break;
      case u'"':
        out += u"\\\"";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\r':
        out += u"\\r";
        break;
      case u'\t':
        out += u"\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += u'\\';
          out += static_cast<char16_t>(u'0' + c / 100);
          out += static_cast<char16_t>(u'0' + c / 10 % 10);
          out += static_cast<char16_t>(u'0' + c % 10);
        } else {
          out += c;
        }
    }
  }
  return out + u"\"";
}

struct Token {
  char kind;  // 'n' name, 's' string, or the punctuation character
  std::string text;
};

// LuaJIT's lexing of the bytes, for the tokens a call text holds; any other
// form (or a lexing error) aborts.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}
  std::vector<Token> All() {
    std::vector<Token> tokens;
    for (;;) {
      Skip();
      if (i_ >= s_.size()) return tokens;
      unsigned char c = s_[i_];
      if (c == '"' || c == '\'') {
        tokens.push_back({'s', Quoted(c)});
      } else if (c == '[' && LongLevel() >= 0) {
        tokens.push_back({'s', Long(LongLevel())});
      } else if (IsIdent(c) && !(c >= '0' && c <= '9')) {
        size_t start = i_;
        while (i_ < s_.size() && IsIdent(s_[i_])) ++i_;
        tokens.push_back({'n', s_.substr(start, i_ - start)});
      } else if (std::string("(),{}[]=").find(static_cast<char>(c)) != std::string::npos) {
        tokens.push_back({static_cast<char>(c), ""});
        ++i_;
      } else {
        std::abort();  // a symbol no call text has
      }
    }
  }

 private:
  static bool IsIdent(unsigned char c) {
    return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  bool Newline() const { return i_ < s_.size() && (s_[i_] == '\n' || s_[i_] == '\r'); }
  void SkipNewline() {
    char first = s_[i_++];
    if (Newline() && s_[i_] != first) ++i_;
  }
  void Skip() {
    for (;;) {
      if (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || Newline())) {
        ++i_;
      } else if (s_.compare(i_, 2, "--") == 0) {
        i_ += 2;
        if (LongLevel() >= 0) std::abort();  // no long comment in a call text
        while (i_ < s_.size() && !Newline()) ++i_;
      } else {
        return;
      }
    }
  }
  int LongLevel() const {
    size_t e = i_ + 1;
    while (e < s_.size() && s_[e] == '=') ++e;
    return e < s_.size() && s_[e] == '[' ? static_cast<int>(e - i_ - 1) : -1;
  }
  std::string Long(int level) {
    i_ += level + 2;
    if (Newline()) SkipNewline();
    std::string close = "]" + std::string(level, '=') + "]";
    std::string value;
    for (;;) {
      if (i_ >= s_.size()) std::abort();
      if (s_.compare(i_, close.size(), close) == 0) {
        i_ += close.size();
        return value;
      }
      if (Newline()) {
        SkipNewline();
        value += '\n';
      } else {
        value += s_[i_++];
      }
    }
  }
  std::string Quoted(char quote) {
    ++i_;
    std::string value;
    for (;;) {
      if (i_ >= s_.size() || Newline()) std::abort();
      char c = s_[i_++];
      if (c == quote) return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (i_ >= s_.size()) std::abort();
      char e = s_[i_++];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '\\':
        case '"':
        case '\'':
          value += e;
          break;
        default: {
          if (e < '0' || e > '9') std::abort();
          int v = e - '0';
          for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++k) v = v * 10 + (s_[i_++] - '0');
          if (v > 255) std::abort();
          value += static_cast<char>(v);
        }
      }
    }
  }
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t k = 0; k < size; ++k) text += kAlphabet[data[k] % (sizeof kAlphabet / sizeof kAlphabet[0])];

  // Any text: no fault; ASCII unchanged.
  std::string raw = qm::runtime::LuaSourceToGbk(text);
  bool ascii = true;
  for (char16_t c : text) ascii = ascii && c < 0x80;
  if (ascii && raw != std::string(text.begin(), text.end())) std::abort();

  // The text as page data: one call with the text in each quoting form.
  std::u16string call =
      u"--lua thread index:0\nf(" + LuaS(text) + u",{[ " + LuaS(text) + u" ] = " + LuaS(u"\n" + text) + u"})";
  std::string gbk = qm::runtime::LuaSourceToGbk(call);
  std::vector<Token> tokens = Lexer(gbk).All();
  std::string want = qm::platform::cp::Utf16ToGbk(text);
  const char kinds[] = "n(s,{[s]=s})";
  if (tokens.size() != sizeof kinds - 1) std::abort();
  for (size_t k = 0; k < tokens.size(); ++k)
    if (tokens[k].kind != kinds[k]) std::abort();
  if (tokens[0].text != "f" || tokens[2].text != want || tokens[6].text != want || tokens[9].text != "\n" + want)
    std::abort();
  return 0;
}
