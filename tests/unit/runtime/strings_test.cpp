/*
 * Tests SplitString and AppendRandomQuery from the runtime string helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/strings.h"

namespace {

// Empty pieces inside the text are kept, but not one after a final separator: "a..b." gives a,
// empty, b. Empty input gives no pieces, and "." gives one empty piece.
TEST(Files, SplitString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qm::runtime::SplitString("2.0.81719", '.'), (V{"2", "0", "81719"}));
  EXPECT_EQ(qm::runtime::SplitString("a..b.", '.'), (V{"a", "", "b"}));
  EXPECT_EQ(qm::runtime::SplitString("", '.'), V{});
  EXPECT_EQ(qm::runtime::SplitString(".", '.'), V{""});
}

// "x" plus "?" plus ten lowercase letters makes 12 characters.
TEST(Files, RandomQuery) {
  std::string q = qm::runtime::AppendRandomQuery("x");
  ASSERT_EQ(q.size(), 12u);
  EXPECT_EQ(q.substr(0, 2), "x?");
  for (char c : q.substr(2)) EXPECT_TRUE(c >= 'a' && c <= 'z');
}

}  // namespace
