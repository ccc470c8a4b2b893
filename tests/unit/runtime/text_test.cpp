/*
 * Tests the qm::platform::cp conversions between GBK, UTF-8 and UTF-16, the qm::runtime helpers
 * Trim and CopyBounded, and WideCharToMultiByteFake. The conversions must round-trip and give
 * empty output for empty input. Each character GBK lacks must become one '?', and malformed input
 * must be replaced with U+FFFD instead of failing. The helper tests fix the return values and
 * termination for small, zero-sized and null buffers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/text.h"

namespace {

const std::string kZhongwenGbk = "\xD6\xD0\xCE\xC4";  // 中文
const std::string kZhongwenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(Text, GbkRoundTripsThroughUtf16AndUtf8) {
  std::u16string wide = qm::platform::cp::GbkToUtf16(kZhongwenGbk);
  EXPECT_EQ(wide, u"中文");
  std::string utf8 = qm::platform::cp::Utf16ToUtf8(wide);
  EXPECT_EQ(utf8, kZhongwenUtf8);
  EXPECT_EQ(qm::platform::cp::Utf8ToGbk(utf8), kZhongwenGbk);
  EXPECT_EQ(qm::platform::cp::Utf8ToUtf16(utf8), wide);
  EXPECT_EQ(qm::platform::cp::Utf16ToGbk(u"a中b文c"),
            "a\xD6\xD0"
            "b\xCE\xC4"
            "c");
  EXPECT_EQ(qm::platform::cp::GbkToUtf8("x" + kZhongwenGbk), "x" + kZhongwenUtf8);
  EXPECT_EQ(qm::platform::cp::Utf8ToGbk(kZhongwenUtf8 + "/y"), kZhongwenGbk + "/y");
}

TEST(Text, EmptyInputGivesEmptyText) {
  EXPECT_EQ(qm::platform::cp::GbkToUtf16(""), u"");
  EXPECT_EQ(qm::platform::cp::Utf8ToUtf16(""), u"");
  EXPECT_EQ(qm::platform::cp::Utf16ToGbk(u""), "");
  EXPECT_EQ(qm::platform::cp::Utf16ToUtf8(u""), "");
  EXPECT_EQ(qm::platform::cp::Utf8ToGbk(""), "");
  EXPECT_EQ(qm::platform::cp::GbkToUtf8(""), "");
}

TEST(Text, CharactersOutsideGbkBecomeQuestionMarks) {
  // The emoji spans two UTF-16 units yet yields a single '?', so the surrogate pair is handled as
  // one character.
  EXPECT_EQ(qm::platform::cp::Utf16ToGbk(u"a\U0001F600b\uAC00"), "a?b?");  // emoji (a surrogate pair), hangul
  EXPECT_EQ(qm::platform::cp::Utf16ToGbk(std::u16string{u'x', char16_t(0xD800), u'y'}), "x?y");
}

TEST(Text, InvalidBytesAreReplacedNeverRefused) {
  struct Case {
    std::string gbk;
    std::u16string want;
  } cases[] = {
      {"\xD6", u"\uFFFD"},  // lead byte cut off at the end
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                  // byte that starts nothing
      {"\xD6\xD0\xD6", u"中\uFFFD"},  // whole character then a cut one
      {std::string("\x00z", 2), std::u16string(u"\0z", 2)},
  };
  // Both overloads are checked: the one returning a string, and the one writing into a caller's
  // buffer, whose returned unit count serves as the length here.
  for (const Case& c : cases) {
    EXPECT_EQ(qm::platform::cp::GbkToUtf16(c.gbk), c.want);
    // Into a buffer of the caller's: one unit a byte is always room enough.
    std::vector<char16_t> exact(c.gbk.size());
    size_t n = qm::platform::cp::GbkToUtf16(c.gbk, exact.data());
    EXPECT_EQ(std::u16string(exact.data(), n), c.want);
  }
  struct Utf8Case {
    std::string utf8;
    std::u16string want;
  } utf8_cases[] = {
      {"\xE4\xB8", u"\uFFFD"},  // cut off
      {"a\x80"
       "b",
       u"a\uFFFDb"},                  // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong lead bytes
      {"\xED\xA0\x80", u"\uFFFD"},    // encoded surrogate
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  // Overlong C0 AF yields one U+FFFD per byte, while the encoded surrogate ED A0 80 yields one for
  // all three bytes; the valid four-byte sequence becomes a surrogate pair.
  for (const Utf8Case& c : utf8_cases) {
    EXPECT_EQ(qm::platform::cp::Utf8ToUtf16(c.utf8), c.want) << c.utf8;
  }
}

TEST(Text, EveryGbkDoubleByteCharacterRoundTrips) {
  // All lead/trail pairs that map to a character come back unchanged.
  int mapped = 0;
  // 126 leads times 190 trails (0x7F excluded) give 23940 candidate pairs; those that do not
  // decode to exactly one real character are skipped below.
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
      std::u16string wide = qm::platform::cp::GbkToUtf16(gbk);
      if (wide.size() != 1 || wide[0] == 0xFFFD) continue;
      ++mapped;
      ASSERT_EQ(qm::platform::cp::Utf16ToGbk(wide), gbk) << lead << "," << trail;
    }
  }
  // Requiring over 21000 of the 23940 pairs to map keeps a near-empty table from passing the loop
  // above by skipping everything.
  EXPECT_GT(mapped, 21000);
}

TEST(Text, TrimDropsBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"a", "a"},
      {"\r\n key = v \t", "key = v"},
      {"a \n b", "a \n b"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // a zero byte is no blank
  };
  for (const Case& c : cases) EXPECT_EQ(qm::runtime::Trim(c.in), c.want) << c.in;
}

TEST(Text, CopyBoundedCutsTerminatesAndTellsWhetherAllFitted) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Four bytes hold three characters plus the terminator, so "abcdef" is cut to "abc" and false
  // reports the cut.
  EXPECT_FALSE(qm::runtime::CopyBounded(buf, sizeof buf, "abcdef"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_TRUE(qm::runtime::CopyBounded(buf, sizeof buf, std::string("abc")));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(qm::runtime::CopyBounded(buf, 1, "abc"));
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(qm::runtime::CopyBounded(buf, sizeof buf, static_cast<const char*>(nullptr)));
  EXPECT_STREQ(buf, "");
  buf[0] = 'x';
  EXPECT_FALSE(qm::runtime::CopyBounded(buf, 0, ""));  // no room even for the terminator
  EXPECT_EQ(buf[0], 'x');
  EXPECT_FALSE(qm::runtime::CopyBounded(nullptr, 8, "a"));
}

TEST(Text, WideCharToMultiByteFakeFollowsTheSystemCall) {
  char buf[16];
  // Length only, then the conversion; -1 includes the terminator.
  EXPECT_EQ(WideCharToMultiByteFake(936, 0, u"中文", -1, nullptr, 0, nullptr, nullptr), 5);
  EXPECT_EQ(WideCharToMultiByteFake(936, 0, u"中文", -1, buf, sizeof buf, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(buf), kZhongwenGbk);
  // An explicit length of 2 counts no terminator, so the two characters give 6 UTF-8 bytes and the
  // later 5-byte buffer is one short.
  EXPECT_EQ(WideCharToMultiByteFake(65001, 0, u"中文", 2, buf, sizeof buf, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(buf, 6), kZhongwenUtf8);
  // Too small a buffer fails; a default character is reported.
  EXPECT_EQ(WideCharToMultiByteFake(65001, 0, u"中文", 2, buf, 5, nullptr, nullptr), 0);
  int32_t used = -1;
  // Under code page 0 the hangul syllable has no mapping, so the given "*" is written in its place
  // and used is set to 1.
  EXPECT_EQ(WideCharToMultiByteFake(0, 0, u"a\uAC00", 2, buf, sizeof buf, "*", &used), 2);
  EXPECT_EQ(std::string(buf, 2), "a*");
  EXPECT_EQ(used, 1);
  // Code page 1252 is refused with 0.
  EXPECT_EQ(WideCharToMultiByteFake(1252, 0, u"a", 1, buf, sizeof buf, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByteFake(936, 0, nullptr, 1, buf, sizeof buf, nullptr, nullptr), 0);
}

}  // namespace
