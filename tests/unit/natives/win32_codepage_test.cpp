// The system-named code-page conversion: GBK and UTF-8 to UTF-16, the
// length asked first, a buffer too small and a code page not served.
#include <gtest/gtest.h>

#include "natives/exports_win32.h"

namespace {

TEST(Win32Exports, CodePages) {
  char16_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(936, 0, "a\xd3\xce", -1, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(936, 0, "a\xd3\xce", 3, wide, 4), 2);
  EXPECT_EQ(wide[1], u'\u6e38');
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "abcd", 4, wide, 3), 0);
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, wide, 4), 0);
}

}  // namespace
