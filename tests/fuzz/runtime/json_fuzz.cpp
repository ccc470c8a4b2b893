// The JSON tokenizer on arbitrary bytes: every result is a byte count within
// the text or one of the three errors, every token lies inside the text, and
// path lookups over the tokens stay inside the token array. The GBK string
// writer on the same bytes: its text stays within the bound, decodes back to
// the input walked by GBK characters (a lead byte without a valid trail, 0x80
// and 0xFF as '?'), and json_emit_quoted_str writes the same text up to the
// first NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/exports_runtime.h"
#include "runtime/json.h"

namespace {

bool IsTrail(unsigned char t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE); }

// The input as the writer should keep it.
std::string Walked(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += in[i];
    } else if (c >= 0x81 && c <= 0xFE && i + 1 < in.size() && IsTrail(static_cast<unsigned char>(in[i + 1]))) {
      out += in.substr(i, 2);
      ++i;
    } else {
      out += '?';
    }
  }
  return out;
}

int Hex(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

// Undoes the escapes of a quoted text written by the writer; aborts on
// anything the writer must not write (a raw control, a lone quote or
// backslash, a lead byte without its trail).
std::string Unquoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == 0x80 || c == 0xFF) std::abort();
    if (c >= 0x81) {
      if (i + 2 >= q.size() || !IsTrail(static_cast<unsigned char>(q[i + 1]))) std::abort();
      out += q.substr(i, 2);
      ++i;
      continue;
    }
    if (c != '\\') {
      out += q[i];
      continue;
    }
    if (i + 2 >= q.size()) std::abort();
    char e = q[++i];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (i + 5 >= q.size() || q[i + 1] != '0' || q[i + 2] != '0') std::abort();
        out += static_cast<char>(Hex(q[i + 3]) * 16 + Hex(q[i + 4]));
        i += 4;
        break;
      default:
        std::abort();
    }
  }
  return out;
}

void CheckGbkWriter(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string quoted;
  qm::runtime::AppendJsonGbkQuoted(quoted, in);
  if (quoted.size() > qm::runtime::JsonGbkQuotedMax(in.size())) std::abort();
  if (Unquoted(quoted) != Walked(in)) std::abort();
  // The export stops at the first NUL and may cut its text at the bound.
  std::string upto(in.c_str());
  std::string want;
  qm::runtime::AppendJsonGbkQuoted(want, upto);
  std::vector<char> buf(want.size() + 1);
  if (json_emit_quoted_str(buf.data(), static_cast<int32_t>(buf.size()), in.c_str()) !=
          static_cast<int32_t>(want.size()) ||
      std::string(buf.data()) != want)
    std::abort();
  // A buffer too small for the text: its first bytes, nothing beyond.
  int32_t cut = static_cast<int32_t>(size % (want.size() + 1));
  std::vector<char> small(static_cast<size_t>(cut) + 1, '\x7f');
  int32_t n = json_emit_quoted_str(small.data(), cut, in.c_str());
  if (cut > 0 && (n != cut - 1 || std::memcmp(small.data(), want.data(), static_cast<size_t>(cut)) != 0)) std::abort();
  if (small[static_cast<size_t>(cut)] != '\x7f') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  CheckGbkWriter(data, size);
  // A copy of exactly the input's size, so reads past the end are caught.
  std::vector<char> text(data, data + size);
  const char* s = text.empty() ? "" : text.data();
  int32_t len = static_cast<int32_t>(size);

  int32_t validated = parse_json(s, len, nullptr, 0);
  int32_t cap = static_cast<int32_t>(size % 64);
  std::vector<JsonToken> toks(static_cast<size_t>(cap) + 1);
  int32_t r = parse_json(s, len, toks.data(), cap);
  if (r >= 0) {
    if (r > len || validated != r) std::abort();
  } else if (r != qm::runtime::kJsonTokensFull && r != validated) {
    std::abort();
  }
  if (r > 0 && cap > 0) {
    int32_t n = 0;
    while (toks[n].type != qm::runtime::JsonType::Eof) ++n;
    for (int32_t i = 0; i <= n; ++i) {
      const JsonToken& t = toks[i];
      if (t.ptr < s || t.len < 0 || t.ptr + t.len > s + len) std::abort();
      if (i < n && i + 1 + t.num_desc > n) std::abort();
    }
    // Paths from the text's own bytes.
    for (const char* path : {"a", "a.b", "[0]", "a[1].b", "x[0][1]"}) find_json_token(toks.data(), path);
    char buf[16];
    for (int32_t i = 0; i < n && i < 4; ++i) {
      std::string piece(toks[i].ptr, toks[i].len);
      find_json_token(toks.data(), piece.c_str());
      json_emit_quoted_str(buf, sizeof buf, piece.c_str());
    }
  }
  return 0;
}
