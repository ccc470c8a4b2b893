// The store of the bridge's large answers: each text once, for its own page,
// for a bounded time, within bounded count and bytes. The clock is the
// test's.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resources/answer_store.h"

namespace qm::test {
namespace {

using resources::AnswerStore;

int64_t g_now_ms = 0;
int64_t TestClock() { return g_now_ms; }

class AnswerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now_ms = 1000; }
  AnswerStore store_{AnswerStore::Limits{3, 100, 5000}, &TestClock};

  std::string Keep(const std::string& page, const std::string& text) {
    std::string body = text;
    return store_.Keep(page, resources::kAnswerAsciiType, &body);
  }
};

TEST(AnswerNames, AreLongHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = resources::UnguessableName();
    ASSERT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

// A text goes to its page once; another page neither gets it nor spends it.
TEST_F(AnswerStoreTest, TextGoesOnceToItsOwnPage) {
  std::string body = "{\"msg\":\"MSG_x_DONE\"}";
  std::string name = store_.Keep("page-a", resources::kAnswerUtf16Type, &body);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(body.empty());  // moved in
  EXPECT_EQ(store_.count(), 1u);
  EXPECT_EQ(store_.bytes(), 20u);

  std::string got, type;
  EXPECT_EQ(store_.Take(name, "page-b", &got, &type), AnswerStore::Taken::kOtherPage);
  EXPECT_EQ(store_.Take(name, "", &got, &type), AnswerStore::Taken::kOtherPage);
  EXPECT_EQ(store_.Take(name.substr(1), "page-a", &got, &type), AnswerStore::Taken::kUnknown);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(store_.Take(name, "page-a", &got, &type), AnswerStore::Taken::kText);
  EXPECT_EQ(got, "{\"msg\":\"MSG_x_DONE\"}");
  EXPECT_EQ(type, resources::kAnswerUtf16Type);
  EXPECT_EQ(store_.Take(name, "page-a", &got, &type), AnswerStore::Taken::kUnknown);
  EXPECT_EQ(store_.count(), 0u);
  EXPECT_EQ(store_.bytes(), 0u);
}

// An unfetched text goes when its time is up, whether someone asks for it
// or only the sweep runs; the sweep tells when to come back.
TEST_F(AnswerStoreTest, UnfetchedTextsExpire) {
  std::string first = Keep("p", "one");
  g_now_ms += 2000;
  std::string second = Keep("p", "two!");
  EXPECT_EQ(store_.Sweep(), 3000);  // the first one's time left

  g_now_ms += 2999;
  EXPECT_EQ(store_.Sweep(), 1);
  EXPECT_EQ(store_.count(), 2u);
  g_now_ms += 1;
  EXPECT_EQ(store_.Sweep(), 2000);  // the first is gone
  EXPECT_EQ(store_.count(), 1u);
  EXPECT_EQ(store_.bytes(), 4u);
  std::string got, type;
  EXPECT_EQ(store_.Take(first, "p", &got, &type), AnswerStore::Taken::kUnknown);

  g_now_ms += 2000;  // the second's time is up: a fetch no longer finds it
  EXPECT_EQ(store_.Take(second, "p", &got, &type), AnswerStore::Taken::kUnknown);
  EXPECT_EQ(store_.bytes(), 0u);
  EXPECT_EQ(store_.Sweep(), -1);
}

// A full store takes nothing and leaves the text with the caller; room comes
// back as texts are fetched, dropped or expire.
TEST_F(AnswerStoreTest, StaysWithinItsBounds) {
  std::string name_a = Keep("a", std::string(40, 'a'));
  std::string name_b = Keep("b", std::string(40, 'b'));
  ASSERT_FALSE(name_a.empty());
  ASSERT_FALSE(name_b.empty());
  EXPECT_TRUE(store_.HasRoomFor(20));
  EXPECT_FALSE(store_.HasRoomFor(21));
  std::string too_big(21, 'x');
  EXPECT_EQ(store_.Keep("c", resources::kAnswerAsciiType, &too_big), "");
  EXPECT_EQ(too_big, std::string(21, 'x'));  // still the caller's
  std::string name_c = Keep("c", std::string(20, 'c'));
  ASSERT_FALSE(name_c.empty());
  EXPECT_EQ(store_.bytes(), 100u);
  EXPECT_EQ(Keep("d", ""), "");  // three texts: no fourth, however small
  EXPECT_FALSE(store_.HasRoomFor(0));

  store_.Drop(name_b);  // a text that could not reach its page
  EXPECT_EQ(store_.count(), 2u);
  EXPECT_EQ(store_.bytes(), 60u);
  std::string name_a2 = Keep("a", std::string(40, 'A'));
  ASSERT_FALSE(name_a2.empty());

  store_.DropPage("a");  // the page navigated: both of its texts go, not c's
  EXPECT_EQ(store_.count(), 1u);
  EXPECT_EQ(store_.bytes(), 20u);
  std::string got, type;
  EXPECT_EQ(store_.Take(name_a, "a", &got, &type), AnswerStore::Taken::kUnknown);
  EXPECT_EQ(store_.Take(name_a2, "a", &got, &type), AnswerStore::Taken::kUnknown);
  EXPECT_EQ(store_.Take(name_c, "c", &got, &type), AnswerStore::Taken::kText);
  EXPECT_EQ(got, std::string(20, 'c'));

  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Keep("e", std::string(30, 'e')).empty());
  g_now_ms += 5000;  // expired texts make room at once
  EXPECT_FALSE(Keep("f", std::string(100, 'f')).empty());
}

}  // namespace
}  // namespace qm::test
