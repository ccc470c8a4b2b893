// The JSON tokenizer's and emitter's own pieces, shared by json.cpp and the
// exports over them (exports_runtime.cpp); not for other subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/json.h"

namespace qm::runtime {

struct JsonParser {
  const char* end;
  const char* cur;
  JsonToken* toks;
  int32_t max_toks;
  int32_t num_toks;
  int depth;
};

bool IsDigit(char c);
void SkipSpace(JsonParser& p);
int32_t AddToken(JsonParser& p, JsonType type, const char* ptr, int32_t len, int32_t& index);
int32_t ParseContainer(JsonParser& p, JsonType type);
// One character of a GBK text (left > 0 bytes at s) as JSON string content:
// its bytes in piece (at most 6); returns the input bytes it took.
size_t JsonGbkCharacter(const unsigned char* s, size_t left, char* piece, size_t* piece_len);
// How many bytes from s pass unchanged: printable ASCII other than the quote
// and the backslash, and whole double-byte characters.
size_t JsonGbkPlainRun(const unsigned char* s, size_t left);
// The bounded legacy print: the length when the text fits in buf_len bytes
// (a terminating zero only when there is room), -1 when it is longer (then
// buf_len bytes and no zero), 0 when buf_len is 0 or less.
int32_t EmitBounded(char* buf, int32_t buf_len, const std::string& text);

}  // namespace qm::runtime
