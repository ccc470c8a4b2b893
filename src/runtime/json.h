// A compact JSON toolkit over the caller's buffers: a tokenizer that checks
// one JSON object and records its tokens without copying or decoding, a path
// lookup over the tokens, and emitters that append JSON pieces to a buffer.
// Nothing here allocates. The functions themselves are exports (see
// runtime/exports_runtime.h).
//
// Quoted strings of native texts (json_emit_quoted_str, AppendJsonGbkQuoted)
// take GBK and walk it by characters, because the browser converts the JSON
// to UTF-16 before a page parses it: a double-byte character (lead 0x81-0xFE,
// trail 0x40-0x7E or 0x80-0xFE) passes whole, so its trail byte 0x5C is never
// escaped (the escape would be a stray backslash after the conversion); a lead
// byte without a valid trail, 0x80 and 0xFF become '?' (a lone lead byte
// would join the backslash of the next escape and free a quote). Quotes,
// backslashes and the five named controls get their short escapes, every
// other control byte (and DEL) \u00xx, so the text parses whatever it holds.
// The scripts' JsonString (ui/lua/init.lua) writes exactly the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::runtime {

enum class JsonType : int32_t {
  Eof = 0,
  String = 1,
  Number = 2,
  Object = 3,
  True = 4,
  False = 5,
  Null = 6,
  Array = 7,
};

}  // namespace qm::runtime

struct JsonToken {
  // Start of the token in the text: the opening bracket of a container, the
  // byte after the opening quote of a string, the first byte otherwise; for
  // Eof the byte after the top-level object.
  const char* ptr;
  // Bytes: a container through its closing bracket, a string between its
  // quotes (escapes as written), a number its literal, 4 or 5 for the
  // literals, 0 for Eof.
  int32_t len;
  // Tokens nested inside a container, 0 for all other kinds.
  int32_t num_desc;
  qm::runtime::JsonType type;
};

namespace qm::runtime {

// Results of parse_json besides the byte count.
constexpr int32_t kJsonInvalid = -1;
constexpr int32_t kJsonIncomplete = -2;
constexpr int32_t kJsonTokensFull = -3;

// Containers nested deeper than this are refused as invalid (the tokenizer
// recurses once per level).
constexpr int kJsonMaxDepth = 512;

// Appends the GBK text as a quoted JSON string (quotes included).
void AppendJsonGbkQuoted(std::string& out, std::string_view gbk);

// The quoted form is never longer than this many bytes.
constexpr size_t JsonGbkQuotedMax(size_t gbk_bytes) { return gbk_bytes * 6 + 2; }

}  // namespace qm::runtime
