// The JSON tokenizer on arbitrary bytes: every result is a byte count within
// the text or one of the three errors, every token lies inside the text, and
// path lookups over the tokens stay inside the token array.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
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
  } else if (r != kJsonTokensFull && r != validated) {
    std::abort();
  }
  if (r > 0 && cap > 0) {
    int32_t n = 0;
    while (toks[n].type != JsonType::Eof) ++n;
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
