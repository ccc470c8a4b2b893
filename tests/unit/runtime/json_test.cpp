/*
 * Tests the JSON exports. parse_json checks an object text and can fill an array of tokens.
 * find_json_token finds a value by a dotted, indexed path among those tokens. The json_emit_*
 * writers print into bounded buffers, and the GBK quoting helper's output must parse back to its
 * text. parse_json answers the number of bytes consumed, -1 for malformed text, -2 for text that
 * ends too early, and -3 when the token array is too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/exports_runtime.h"
#include "runtime/json.h"
#include "unit/common/gbk_json.h"

namespace {

namespace test = qm::test;
using qm::runtime::AppendJsonGbkQuoted;
using qm::runtime::JsonGbkQuotedMax;

// By default no token array is passed, so the call only validates. The length comes from the
// std::string, so the text may hold NULs.
int32_t Parse(const std::string& s, JsonToken* toks = nullptr, int32_t n = 0) {
  return parse_json(s.data(), static_cast<int32_t>(s.size()), toks, n);
}

const std::string kExample = R"({"a":1,"b":[true,null]})";

TEST(Json, TokensOfTheExample) {
  JsonToken toks[16];
  // 23 is the whole example's length. Tokens come in document order: each container before its
  // contents, with keys and values as separate tokens. num_desc counts every token nested inside:
  // 6 for the object, made of two keys, the number, the array and its two items. A final Eof token
  // closes the list.
  ASSERT_EQ(Parse(kExample, toks, 16), 23);
  struct Want {
    qm::runtime::JsonType type;
    std::string text;
    int32_t num_desc;
  } want[] = {
      {qm::runtime::JsonType::Object, kExample, 6},     {qm::runtime::JsonType::String, "a", 0},
      {qm::runtime::JsonType::Number, "1", 0},          {qm::runtime::JsonType::String, "b", 0},
      {qm::runtime::JsonType::Array, "[true,null]", 2}, {qm::runtime::JsonType::True, "true", 0},
      {qm::runtime::JsonType::Null, "null", 0},         {qm::runtime::JsonType::Eof, "", 0},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(toks[i].type, want[i].type) << i;
    EXPECT_EQ(std::string(toks[i].ptr, toks[i].len), want[i].text) << i;
    EXPECT_EQ(toks[i].num_desc, want[i].num_desc) << i;
  }
  // The Eof token points just past the parsed text.
  EXPECT_EQ(toks[7].ptr, kExample.data() + 23);
}

TEST(Json, ResultsTable) {
  // Leading whitespace is counted, and parsing stops after the object, so "  \r\n\t{ }" plus
  // trailing text answers 8. Unquoted keys, missing commas and a trailing comma are accepted. A
  // key may not begin with a digit or an underscore, and the top level must be an object.
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {
      {"{}", 2},
      {"  \r\n\t{ } trailing garbage", 8},
      {"{a:1 b:2,}", 10},
      {R"({"k":"v\"\\\/\b\f\n\r\t\u00e9"})", 31},
      {R"({"n":[-1,0.5,1e10,2E-3,-0.0e+1]})", 32},
      {"{\"u\":\"\xE4\xB8\xAD\"}", 11},
      {"{x_1:{y:[{}]}}", 14},
      {"[1,2]", -1},
      {"", -2},
      {"   ", -2},
      {"{\"a\":", -2},
      {"{\"a\":tru}", -1},
      {"{\"a\":true", -1},  // a literal needs a byte after it
      {"{\"a\":true}", 10},
      {"{\"a\":false}", 11},
      {"{\"a\":nul}", -1},
      {"{1:2}", -1},
      {"{_a:2}", -1},
      {"{\"a\" 1}", -1},
      {"{\"a\":-}", -1},
      {"{\"a\":-", -2},
      {"{\"a\":1.}", -1},
      {"{\"a\":1.", -2},
      {"{\"a\":1e}", -1},
      {"{\"a\":+1}", -1},
      {"{\"a\":\"x\\q\"}", -1},
      {"{\"a\":\"x\\u12G4\"}", -1},
      {"{\"a\":\"x\\u12", -2},
      {"{\"a\":\"x\\", -2},
      {"{\"a\":\"\x01\"}", -1},
      {"{\"a\":\"x", -2},
      {"{\"a\":\"\xE4\xB8", -2},
      {"{\"a\":[1,2", -2},
      {"{\"a\":[,]}", -1},
      {"{\"a\":1", -2},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
  // A null text or a negative length answers -1.
  EXPECT_EQ(parse_json(nullptr, 3, nullptr, 0), -1);
  EXPECT_EQ(parse_json("{}", -1, nullptr, 0), -1);
}

TEST(Json, TokenArrayLimits) {
  JsonToken toks[8];
  // Three tokens are too few. Seven hold every value but not the Eof token, so the example needs
  // eight, and "{}" needs two. A size of 0 or a null array only validates.
  EXPECT_EQ(Parse(kExample, toks, 3), -3);
  EXPECT_EQ(Parse(kExample, toks, 7), -3);  // no room for Eof
  EXPECT_EQ(Parse(kExample, toks, 8), 23);
  EXPECT_EQ(Parse(kExample, toks, 0), 23);  // validation only
  EXPECT_EQ(Parse(kExample, nullptr, 5), 23);
  EXPECT_EQ(Parse("{}", toks, 1), -3);
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
  std::string deep = "{a:";
  for (int i = 0; i < 100000; ++i) deep += "[";
  // The text is unfinished, which alone would answer -2. The nesting limit answers -1 first, while
  // 100 levels still parse in full.
  EXPECT_EQ(Parse(deep), -1);
  std::string ok = "{a:" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(Parse(ok), static_cast<int32_t>(ok.size()));
}

TEST(Json, FindToken) {
  JsonToken toks[16];
  ASSERT_GT(Parse(kExample, toks, 16), 0);
  // Dots separate key levels and [n] picks an array item counted from 0. An unknown key, an index
  // out of range, a malformed path, a null path or a null token array answers null.
  EXPECT_EQ(find_json_token(toks, "b[1]"), &toks[6]);
  EXPECT_EQ(find_json_token(toks, "b[0]"), &toks[5]);
  EXPECT_EQ(find_json_token(toks, "a"), &toks[2]);
  EXPECT_EQ(find_json_token(toks, "b"), &toks[4]);
  for (const char* missing : {"b[2]", "c", "a.x", "", "a[0]", "b[x]", "b[1", "b[]", "bb", "[0]"})
    EXPECT_EQ(find_json_token(toks, missing), nullptr) << missing;
  EXPECT_EQ(find_json_token(toks, nullptr), nullptr);
  EXPECT_EQ(find_json_token(nullptr, "a"), nullptr);

  const std::string nested = R"({"x":{"skip":[1,{"q":2}],"b":[0,1,2,{"z":"deep"}]},y:3})";
  JsonToken t2[32];
  ASSERT_GT(Parse(nested, t2, 32), 0);
  // To reach x.b[3].z the search must pass over x.skip and the object nested inside it.
  const JsonToken* z = find_json_token(t2, "x.b[3].z");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z->ptr, z->len), "deep");
  const JsonToken* y = find_json_token(t2, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(std::string(y->ptr, y->len), "3");
  EXPECT_EQ(find_json_token(t2, "q"), nullptr);  // only the named object's own keys
}

TEST(Json, EmitQuotedString) {
  char buf[16];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(json_emit_quoted_str(buf, 10, "a\"b"), 6);
  EXPECT_EQ(std::string(buf, 7), std::string("\"a\\\"b\"\0", 7));
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(json_emit_quoted_str(buf, 4, "a\"b"), 3);
  EXPECT_EQ(std::string(buf, 5), "\"a\\\"X");
  // Other controls and DEL as \u00xx; a lead byte without its trail is '?'.
  char wide[32];
  EXPECT_EQ(json_emit_quoted_str(wide, 32, "\b\t\n\f\r\\\x01\x7F\xE4"), 27);
  EXPECT_STREQ(wide, "\"\\b\\t\\n\\f\\r\\\\\\u0001\\u007f?\"");
  // A character cut by the end of the buffer stays cut.
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(json_emit_quoted_str(buf, 4, "a\xD6\xD0"), 3);
  EXPECT_EQ(std::string(buf, 5), "\"a\xD6\xD0X");
  // Sizes 0 and 1 leave no room for any text and answer 0.
  EXPECT_EQ(json_emit_quoted_str(buf, 0, "a"), 0);
  EXPECT_EQ(json_emit_quoted_str(buf, 1, "a"), 0);
  EXPECT_EQ(buf[0], '"');
}

// GBK texts: the quoted form, converted as the browser converts it, parses
// back to the text, whatever trail bytes and lone lead bytes it holds.
TEST(Json, GbkQuotedStringsParseBackToTheirText) {
  std::vector<test::GbkCharacter> trail = test::TrailBackslashCharacters();
  ASSERT_GT(trail.size(), 100u);
  std::string all_gbk, all_utf8;
  for (const test::GbkCharacter& c : trail) {
    // Alone, before a quote, before a backslash and before a letter.
    all_gbk += c.gbk + c.gbk + "\"" + c.gbk + "\\" + c.gbk + "x";
    all_utf8 += c.utf8 + c.utf8 + "\"" + c.utf8 + "\\" + c.utf8 + "x";
  }
  struct Case {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {all_gbk, all_utf8},
      // Lone lead bytes before a quote, a control, an ASCII byte below
      // 0x40, DEL and the end; 0x80 and 0xFF. (A lead byte before a
      // backslash is one character, in the table above.)
      {"\x81\"", "?\""},
      {"\x81\"\\", "?\"\\"},
      {"\xFE\"}", "?\"}"},
      {"\x81\n", "?\n"},
      {"\x81"
       "0",
       "?0"},
      {"\x81\x7F", "?\x7F"},
      {"a\x81", "a?"},
      {"\x80\xFF\x81\xFF", "????"},
      {"\xD6\xD0\x81\"\xCE\xC4", "\u4e2d?\"\u6587"},
      {"q\"b\\n\x01\x1F\t", "q\"b\\n\x01\x1F\t"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string quoted;
    qm::runtime::AppendJsonGbkQuoted(quoted, c.gbk);
    // JsonGbkQuotedMax bounds the quoted size. The export's buffer is sized from it plus one byte
    // for the NUL, and the export must write the same bytes as AppendJsonGbkQuoted.
    EXPECT_LE(quoted.size(), qm::runtime::JsonGbkQuotedMax(c.gbk.size()));
    nlohmann::json parsed = test::ParseGbkJson(quoted);
    ASSERT_TRUE(parsed.is_string()) << quoted;
    EXPECT_EQ(parsed.get<std::string>(), c.utf8) << quoted;
    // The export writes the same text.
    std::vector<char> buf(qm::runtime::JsonGbkQuotedMax(c.gbk.size()) + 1);
    int32_t n = json_emit_quoted_str(buf.data(), static_cast<int32_t>(buf.size()), c.gbk.c_str());
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), quoted);
  }
}

TEST(Json, EmitBoundedPrints) {
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  // "-12" fits exactly in 3 bytes and no NUL is written. With only 2 bytes the answer is -1, and a
  // zero size answers 0. With room to spare a NUL follows, as STREQ shows. A negative size makes
  // json_emit_raw_str write nothing.
  EXPECT_EQ(json_emit_int(buf, 3, -12), 3);
  EXPECT_EQ(std::string(buf, 4), "-12X");
  EXPECT_EQ(json_emit_int(buf, 2, -12), -1);
  EXPECT_EQ(json_emit_int(buf, 8, 7), 1);
  EXPECT_STREQ(buf, "7");
  EXPECT_EQ(json_emit_int(buf, 0, 7), 0);
  EXPECT_EQ(json_emit_double(buf, 8, 0.5), 3);
  EXPECT_STREQ(buf, "0.5");
  EXPECT_EQ(json_emit_raw_str(buf, 8, "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(json_emit_raw_str(buf, -1, "abc"), 0);
}

TEST(Json, RunReplyBuiltPieceByPiece) {
  const char* msg = "run lua code successfully";
  char buf[256];
  int32_t n = 0;
  // The size allows the message length plus 128 bytes for the fixed parts. Each writer returns the
  // bytes it wrote, and n moves past them, so the next piece starts at the end and gets only the
  // space left. The final parse answers n, so the reply is one complete object.
  const int32_t size = static_cast<int32_t>(std::strlen(msg)) + 128;
  n += json_emit_raw_str(buf + n, size - n, "{");
  n += json_emit_quoted_str(buf + n, size - n, "error");
  n += json_emit_raw_str(buf + n, size - n, ":");
  n += json_emit_int(buf + n, size - n, 0);
  n += json_emit_raw_str(buf + n, size - n, ",");
  n += json_emit_quoted_str(buf + n, size - n, "msg");
  n += json_emit_raw_str(buf + n, size - n, ":");
  n += json_emit_quoted_str(buf + n, size - n, msg);
  n += json_emit_raw_str(buf + n, size - n, "}");
  EXPECT_EQ(std::string(buf, n), R"({"error":0,"msg":"run lua code successfully"})");
  JsonToken toks[8];
  EXPECT_EQ(parse_json(buf, n, toks, 8), n);
}

}  // namespace
