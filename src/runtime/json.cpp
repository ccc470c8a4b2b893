/*
 * Tokenizes JSON by recursive descent over the bytes from cur to end, and writes GBK text as JSON
 * strings. ParseValue chooses a parser by the first byte; each parser advances p.cur and records
 * one token through AddToken, and containers call back into ParseValue for their members, then
 * fill in their length and descendant count when they close. With no token array, the same walk
 * only validates and counts tokens. Every error is a negative code returned straight up, and cur
 * is left where the failure stopped. AppendJsonGbkQuoted alternates copied plain runs with single
 * escaped or replaced characters.
 */
#include "runtime/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/export_guard.h"
#include "runtime/json_parser.h"

namespace qm::runtime {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void SkipSpace(JsonParser& p) {
  while (p.cur < p.end && IsSpace(*p.cur)) ++p.cur;
}

bool Storing(const JsonParser& p) { return p.toks != nullptr && p.max_toks > 0; }

// Writes a token; returns its index in `index` (-1 when only validating).
int32_t AddToken(JsonParser& p, JsonType type, const char* ptr, int32_t len, int32_t& index) {
  // Stays -1 when validating, which tells CloseContainer to write nothing.
  index = -1;
  if (Storing(p)) {
    if (p.num_toks >= p.max_toks) return kJsonTokensFull;
    JsonToken& t = p.toks[p.num_toks];
    t.ptr = ptr;
    t.len = len;
    t.num_desc = 0;
    t.type = type;
    index = p.num_toks;
  }
  // Counted even without storage, so a validating pass ends with the number of tokens a storing
  // pass needs.
  ++p.num_toks;
  return 0;
}

void CloseContainer(JsonParser& p, int32_t index, int32_t first_num, const char* start) {
  if (index < 0) return;
  // Example: {"a":1} gives the object token len 7 and num_desc 2 (the key and the number), because
  // first was taken just after the object's own token.
  p.toks[index].len = static_cast<int32_t>(p.cur - start);
  p.toks[index].num_desc = p.num_toks - first_num;
}

int32_t ParseValue(JsonParser& p);

// At the opening quote.
int32_t ParseString(JsonParser& p) {
  ++p.cur;
  const char* start = p.cur;
  while (true) {
    if (p.cur >= p.end) return kJsonIncomplete;
    unsigned char c = static_cast<unsigned char>(*p.cur);
    if (c == '"') break;
    if (c == '\\') {
      // A backslash must have its escape letter in range; a text ending in it is incomplete, not
      // invalid.
      if (p.end - p.cur < 2) return kJsonIncomplete;
      char e = p.cur[1];
      if (e == 'u') {
        if (p.end - p.cur < 6) return kJsonIncomplete;
        for (int i = 2; i < 6; ++i) {
          if (!IsHex(p.cur[i])) return kJsonInvalid;
        }
        p.cur += 6;
        continue;
      }
      // strchr also matches the string's terminating zero, so a zero byte after the backslash
      // needs its own check.
      if (!std::strchr("\"/\\bfnrt", e) || e == '\0') return kJsonInvalid;
      p.cur += 2;
      continue;
    }
    if (c < 0x20) return kJsonInvalid;
    // The step is taken from the lead byte alone; continuation bytes are not checked.
    int step = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0x80 ? 2 : 1;
    // "<=" demands at least one byte beyond the character, where the closing quote must come.
    if (p.end - p.cur <= step) return kJsonIncomplete;
    p.cur += step;
  }
  int32_t index;
  int32_t r = AddToken(p, JsonType::String, start, static_cast<int32_t>(p.cur - start), index);
  if (r < 0) return r;
  ++p.cur;  // closing quote
  return 0;
}

int32_t ExpectDigits(JsonParser& p) {
  if (p.cur >= p.end) return kJsonIncomplete;
  // At least one digit is required; leading zeros such as "007" are accepted.
  if (!IsDigit(*p.cur)) return kJsonInvalid;
  while (p.cur < p.end && IsDigit(*p.cur)) ++p.cur;
  return 0;
}

// Example: "-1.5e+3" takes the sign, "1", ".5", then "e+3" and records one Number token of 7
// bytes.
int32_t ParseNumber(JsonParser& p) {
  const char* start = p.cur;
  if (*p.cur == '-') ++p.cur;
  int32_t r = ExpectDigits(p);
  if (r < 0) return r;
  if (p.cur < p.end && *p.cur == '.') {
    ++p.cur;
    if ((r = ExpectDigits(p)) < 0) return r;
  }
  if (p.cur < p.end && (*p.cur == 'e' || *p.cur == 'E')) {
    ++p.cur;
    if (p.cur < p.end && (*p.cur == '+' || *p.cur == '-')) ++p.cur;
    if ((r = ExpectDigits(p)) < 0) return r;
  }
  int32_t index;
  return AddToken(p, JsonType::Number, start, static_cast<int32_t>(p.cur - start), index);
}

int32_t ParseLiteral(JsonParser& p, const char* word, int32_t len, std::ptrdiff_t min_left, JsonType type) {
  // min_left is one more than the word, so a byte must follow the literal; a buffer ending right
  // after "true" is reported invalid, not incomplete.
  if (p.end - p.cur < min_left || std::memcmp(p.cur, word, static_cast<size_t>(len)) != 0) return kJsonInvalid;
  int32_t index;
  int32_t r = AddToken(p, type, p.cur, len, index);
  if (r < 0) return r;
  p.cur += len;
  return 0;
}

int32_t ParseKey(JsonParser& p) {
  if (p.cur >= p.end) return kJsonIncomplete;
  if (*p.cur == '"') return ParseString(p);
  // Unquoted keys are accepted: a letter, then letters, digits and underscores, so {ab_1:2}
  // records the String token "ab_1".
  if (!IsAlpha(*p.cur)) return kJsonInvalid;
  const char* start = p.cur;
  while (p.cur < p.end && (IsAlpha(*p.cur) || IsDigit(*p.cur) || *p.cur == '_')) ++p.cur;
  int32_t index;
  return AddToken(p, JsonType::String, start, static_cast<int32_t>(p.cur - start), index);
}

// At the opening brace or bracket. An object's members are a key, a colon
// and a value; an array's are values.
int32_t ParseContainer(JsonParser& p, JsonType type) {
  const bool object = type == JsonType::Object;
  const char close = object ? '}' : ']';
  // Depth is counted on entry, so the 513th nested opening bracket is refused.
  if (++p.depth > kJsonMaxDepth) return kJsonInvalid;
  const char* start = p.cur;
  int32_t index;
  int32_t r = AddToken(p, type, start, 0, index);
  if (r < 0) return r;
  // The index the first member will get, used for num_desc on close.
  int32_t first = p.num_toks;
  ++p.cur;
  while (true) {
    SkipSpace(p);
    if (p.cur >= p.end) return kJsonIncomplete;
    if (*p.cur == close) {
      ++p.cur;
      break;
    }
    if (object) {
      if ((r = ParseKey(p)) < 0) return r;
      SkipSpace(p);
      if (p.cur >= p.end) return kJsonIncomplete;
      if (*p.cur != ':') return kJsonInvalid;
      ++p.cur;
    }
    if ((r = ParseValue(p)) < 0) return r;
    SkipSpace(p);
    if (p.cur >= p.end) return kJsonIncomplete;
    // The comma is skipped when present; the loop then looks for the close or the next member.
    if (*p.cur == ',') ++p.cur;
  }
  CloseContainer(p, index, first, start);
  --p.depth;
  return 0;
}

int32_t ParseValue(JsonParser& p) {
  SkipSpace(p);
  if (p.cur >= p.end) return kJsonIncomplete;
  char c = *p.cur;
  switch (c) {
    case '"':
      return ParseString(p);
    case '{':
      return ParseContainer(p, JsonType::Object);
    case '[':
      return ParseContainer(p, JsonType::Array);
    case 'n':
      return ParseLiteral(p, "null", 4, 5, JsonType::Null);
    case 't':
      return ParseLiteral(p, "true", 4, 5, JsonType::True);
    case 'f':
      return ParseLiteral(p, "false", 5, 6, JsonType::False);
    default:
      break;
  }
  if (IsDigit(c)) return ParseNumber(p);
  if (c == '-') {
    // A lone '-' at the end of the buffer may still be followed by digits, hence incomplete.
    if (p.end - p.cur < 2) return kJsonIncomplete;
    if (!IsDigit(p.cur[1])) return kJsonInvalid;
    return ParseNumber(p);
  }
  return kJsonInvalid;
}

// One character of a GBK text (left > 0 bytes at s) as JSON string content:
// its bytes in piece (at most 6); returns the input bytes it took.
size_t JsonGbkCharacter(const unsigned char* s, size_t left, char* piece, size_t* piece_len) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char c = s[0];
  if (c >= 0x80) {
    // A lead byte with a valid trail passes as a pair; otherwise only the one byte is consumed and
    // replaced, so the next byte is looked at afresh.
    if (c != 0x80 && c != 0xFF && left >= 2) {
      unsigned char t = s[1];
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) {
        piece[0] = static_cast<char>(c);
        piece[1] = static_cast<char>(t);
        *piece_len = 2;
        return 2;
      }
    }
    piece[0] = '?';
    *piece_len = 1;
    return 1;
  }
  char named = 0;
  switch (c) {
    case '"':
      named = '"';
      break;
    case '\\':
      named = '\\';
      break;
    case '\b':
      named = 'b';
      break;
    case '\f':
      named = 'f';
      break;
    case '\n':
      named = 'n';
      break;
    case '\r':
      named = 'r';
      break;
    case '\t':
      named = 't';
      break;
    default:
      break;
  }
  if (named) {
    piece[0] = '\\';
    piece[1] = named;
    *piece_len = 2;
  } else if (c < 0x20 || c == 0x7F) {
    std::memcpy(piece, "\\u00", 4);
    piece[4] = kHex[c >> 4];
    piece[5] = kHex[c & 15];
    *piece_len = 6;
  } else {
    piece[0] = static_cast<char>(c);
    *piece_len = 1;
  }
  return 1;
}

// How many bytes from s pass unchanged: printable ASCII other than the quote
// and the backslash, and whole double-byte characters.
size_t JsonGbkPlainRun(const unsigned char* s, size_t left) {
  size_t k = 0;
  while (k < left) {
    unsigned char c = s[k];
    // Example: for ab"c the run is 2 and the quote goes to JsonGbkCharacter.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++k;
    } else if (c >= 0x81 && c <= 0xFE && k + 1 < left &&
               ((s[k + 1] >= 0x40 && s[k + 1] <= 0x7E) || (s[k + 1] >= 0x80 && s[k + 1] <= 0xFE))) {
      k += 2;
    } else {
      break;
    }
  }
  return k;
}

// The bounded legacy print: the length when the text fits in buf_len bytes
// (a terminating zero only when there is room), -1 when it is longer (then
// buf_len bytes and no zero), 0 when buf_len is 0 or less.
int32_t EmitBounded(char* buf, int32_t buf_len, const std::string& text) {
  // Example: "abc" into 3 bytes copies three bytes with no zero and returns 3; into 2 bytes copies
  // "ab" and returns -1.
  if (!buf || buf_len <= 0) return 0;
  size_t n = text.size();
  if (n <= static_cast<size_t>(buf_len)) {
    std::memcpy(buf, text.data(), n);
    if (n < static_cast<size_t>(buf_len)) buf[n] = '\0';
    return static_cast<int32_t>(n);
  }
  std::memcpy(buf, text.data(), static_cast<size_t>(buf_len));
  return -1;
}

}  // namespace qm::runtime

namespace qm::runtime {

void AppendJsonGbkQuoted(std::string& out, std::string_view gbk) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(gbk.data());
  size_t left = gbk.size();
  while (left > 0) {
    size_t run = JsonGbkPlainRun(s, left);
    out.append(reinterpret_cast<const char*>(s), run);
    s += run;
    left -= run;
    // Needed so JsonGbkCharacter is never called with nothing left.
    if (left == 0) break;
    char piece[6];
    size_t piece_len;
    size_t took = JsonGbkCharacter(s, left, piece, &piece_len);
    out.append(piece, piece_len);
    s += took;
    left -= took;
  }
  out.push_back('"');
}

}  // namespace qm::runtime
