/*
 * Checks the pure helpers of the resource scheme against tables of inputs and expected outputs.
 * These helpers parse an HTTP Range header against a body size, pick a MIME type from an address's
 * suffix, percent-decode URL text and decide whether a path stays inside the resource folder.
 * Adding a case means adding one more row.
 */
#include <gtest/gtest.h>

#include "resources/resource_scheme.h"

namespace qm::resources {
namespace {

TEST(ResourceSchemeTest, RangeHeader) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeKind kind;
    uint64_t first, last;
  };
  // kPart carries an inclusive first and last byte, and kUnsatisfiable means the start lies at or
  // past the end. kWhole means the header is absent or unreadable, so the whole body is served.
  // For example, "bytes=-10" on 100 bytes gives 90 to 99, and "bytes=90-500" is cut to 99.
  const Case cases[] = {
      {"bytes=0-9", 100, RangeKind::kPart, 0, 9},
      {"bytes=100-", 1000, RangeKind::kPart, 100, 999},
      {"bytes=0-", 1000, RangeKind::kPart, 0, 999},
      {"bytes=-10", 100, RangeKind::kPart, 90, 99},     // suffix
      {"bytes=-1000", 100, RangeKind::kPart, 0, 99},    // suffix longer than the body
      {"bytes=90-500", 100, RangeKind::kPart, 90, 99},  // end clamped
      {"bytes=5-5", 100, RangeKind::kPart, 5, 5},
      {"Bytes=1 - 2", 100, RangeKind::kPart, 1, 2},
      {"bytes=1-2,5-9", 100, RangeKind::kPart, 1, 2},  // first of a list
      {"bytes=100-", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=0-0", 0, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=9-3", 100, RangeKind::kWhole, 0, 0},  // end before start: ignored
      {"bytes=-", 100, RangeKind::kWhole, 0, 0},
      {"bytes=a-b", 100, RangeKind::kWhole, 0, 0},
      {"bytes=1-2x", 100, RangeKind::kWhole, 0, 0},
      {"items=0-9", 100, RangeKind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeKind::kWhole, 0, 0},
      {"", 100, RangeKind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t first = 0, last = 0;
    RangeKind kind = ParseByteRange(c.header, c.size, &first, &last);
    EXPECT_EQ(kind, c.kind) << c.header;
    // The first and last values are only compared for kPart. For the other kinds their values are
    // not checked.
    if (kind == RangeKind::kPart) {
      EXPECT_EQ(first, c.first) << c.header;
      EXPECT_EQ(last, c.last) << c.header;
    }
  }
}

TEST(ResourceSchemeTest, MimeTypes) {
  // Suffix matching is case-sensitive, so a.PNG falls to text/plain, like unknown suffixes and
  // names with no suffix. A full http address is typed by its path's suffix as well.
  const std::pair<const char*, const char*> cases[] = {
      {"http://quill-marsh/ui/html/main.html", "text/html"},
      {"a.css", "text/css"},
      {"a.jpg", "image/jpeg"},
      {"a.js", "application/javascript"},
      {"a.png", "image/png"},
      {"a.bmp", "image/bmp"},
      {"a.gif", "image/gif"},
      {"a.webm", "video/webm"},
      {"a.ogg", "audio/ogg"},
      {"a.jpeg", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.ttf", "font/ttf"},
      {"a.lua", "text/plain"},
      {"ui/kuphtml/faq", "text/plain"},
      {"a.PNG", "text/plain"},
      {"a.json", "text/plain"},
  };
  for (const auto& [address, mime] : cases) EXPECT_STREQ(MimeTypeFor(address), mime) << address;
  // IsMediaType is true for the audio and video types and false for pictures.
  EXPECT_TRUE(IsMediaType("audio/ogg"));
  EXPECT_TRUE(IsMediaType("video/webm"));
  EXPECT_FALSE(IsMediaType("image/png"));
}

// UnescapeUrl decodes %XX pairs and leaves malformed escapes and '+' as they are. A decoded NUL
// cuts the text there and sets the optional flag. When nothing comes before the NUL, the input is
// returned unchanged.
TEST(ResourceSchemeTest, Unescape) {
  bool nul = false;
  EXPECT_EQ(UnescapeUrl("ui/a%20b.html", &nul), "ui/a b.html");
  EXPECT_FALSE(nul);
  EXPECT_EQ(UnescapeUrl("%E4%B8%AD%zz%4"), "\xE4\xB8\xAD%zz%4");
  EXPECT_EQ(UnescapeUrl("ui/a.html%00.png", &nul), "ui/a.html");
  EXPECT_TRUE(nul);
  EXPECT_EQ(UnescapeUrl("%00x"), "%00x");  // nothing before the NUL: the text as it came
  EXPECT_EQ(UnescapeUrl("a+b"), "a+b");
}

// A '..' inside a name such as a..b is allowed. A '..' component under either separator is
// refused, and so are empty, absolute, UNC and drive-letter paths.
TEST(ResourceSchemeTest, ContainedPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"ui/html/main.html", true},
      {"hotpatch/x.js", true},
      {"a..b/c", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"ui/../../x", false},
      {"ui\\..\\x", false},
      {"a/..", false},
      {"\\\\server\\x", false},
      {"C:/x", false},
      {"C:\\x", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(IsContainedRelativePath(path), ok) << path;
}

}  // namespace
}  // namespace qm::resources
