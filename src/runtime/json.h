// A compact JSON toolkit over the caller's buffers: a tokenizer that checks
// one JSON object and records its tokens without copying or decoding, a path
// lookup over the tokens, and emitters that append JSON pieces to a buffer.
// Nothing here allocates. The functions themselves are exports (see
// runtime/exports_runtime.h).
#pragma once

#include <cstdint>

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
  JsonType type;
};

// Results of parse_json besides the byte count.
constexpr int32_t kJsonInvalid = -1;
constexpr int32_t kJsonIncomplete = -2;
constexpr int32_t kJsonTokensFull = -3;

// Containers nested deeper than this are refused as invalid (the tokenizer
// recurses once per level).
constexpr int kJsonMaxDepth = 512;

#include "runtime/exports_runtime.h"
