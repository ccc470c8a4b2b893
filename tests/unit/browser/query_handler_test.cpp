// The page query handler over the real script host: header reading, origin
// check, routing to the workers and the answers of one page call.
#include <gtest/gtest.h>

#include "browser/lua_query_handler.h"
#include "unit/browser/script_env.h"

namespace qm::browser::testing {
namespace {

using browser::LuaQueryHandler;
using browser::LuaQueryHeader;
using browser::ParseLuaQueryHeader;
using scripthost::testing::Fail;
using scripthost::testing::kClosed;
using scripthost::testing::kOkReply;
using scripthost::testing::Ok;

// The only origin the handler serves; the refusal cases below show that case and the default port
// :80 do not matter.
constexpr char kOrigin[] = "http://quill-marsh";

// The index parse saturates at INT32_MAX, skips a leading blank and is -1 when the number is
// missing or negative. The lua flag depends only on the "--lua " prefix. The listening flag needs
// index 4 and "StartListening ()" with the blank before the parenthesis, with or without leading
// whitespace.
TEST(QueryHeader, ReadsIndexAndListeningWord) {
  struct Case {
    const char* text;
    bool lua;
    int32_t index;
    bool listening;
  } cases[] = {
      {"--lua thread index:2\nlocal x = 1", true, 2, false},
      {"--lua thread index:4\n StartListening ()", true, 4, true},
      {"--lua thread index:4\nStartListening ()", true, 4, true},
      {"--lua thread index:4\n StartListening()", true, 4, false},
      {"--lua thread index:4\n StartListeningX ()", true, 4, false},
      {"--lua thread index:2\n StartListening ()", true, 2, false},
      {"--lua thread index:-1\nx()", true, -1, false},
      {"--lua thread index:\nx()", true, -1, false},
      {"--lua thread:2\nx()", true, -1, false},
      {"--lua thread index:99999999999\nx()", true, INT32_MAX, false},
      {"--lua thread index: 5\nx()", true, 5, false},
      {"--luax thread index:2\n", false, -1, false},
      {"hello", false, -1, false},
      {"", false, -1, false},
  };
  for (const Case& c : cases) {
    LuaQueryHeader h = ParseLuaQueryHeader(c.text);
    EXPECT_EQ(h.lua, c.lua) << c.text;
    EXPECT_EQ(h.index, c.index) << c.text;
    EXPECT_EQ(h.listening, c.listening) << c.text;
  }
}

// Widens each byte to one UTF-16 unit, so it is only correct for ASCII text.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Each worker answers three times, in order: the JsCallback text, the ok run reply, and a code-0
// failure that closes the query. param1 is cef.CURRENT_THREAD, so on worker 3 the done text holds
// "param1": 3.
TEST(QueryHandler, PageCallOnEveryWorkerAnswersDoneReplyAndClose) {
  ScriptEnv::Get();
  LuaQueryHandler handler;
  for (int32_t i = 0; i < scripthost::kWorkerCount; ++i) {
    Recording cb;
    std::string request = "--lua thread index:" + std::to_string(i) +
                          "\nfunction Echo(a, b) return cef.CURRENT_THREAD, a, b end "
                          "local s, ret1, ret2, ret3 = stp.pcall(Echo,[==[x]==],2.5)  "
                          "JsCallback(JsonValue{msg = \"MSG_Echo_DONE\", success = s, param1 = ret1}) ";
    // True means the handler took the query; the answers come later from the worker's thread,
    // hence WaitFor.
    ASSERT_TRUE(handler.OnQuery(nullptr, kOrigin, 1, U16(request), true, cb.get()));
    ASSERT_TRUE(cb->WaitFor(3));
    std::vector<Answer> a = cb->answers();
    ASSERT_EQ(a.size(), 3u);
    std::string done = ToUtf8(a[0].text);
    EXPECT_NE(done.find("\"msg\": \"MSG_Echo_DONE\""), std::string::npos) << done;
    EXPECT_NE(done.find("\"param1\": " + std::to_string(i)), std::string::npos) << done;
    EXPECT_EQ(a[1], Ok(kOkReply));
    EXPECT_EQ(a[2], Fail(0, kClosed));
  }
}

TEST(QueryHandler, RefusalsAndErrors) {
  ScriptEnv::Get();
  LuaQueryHandler handler;
  struct Case {
    const char* origin;
    const char* request;
    bool handled;
    std::vector<Answer> answers;
  } cases[] = {
      {kOrigin, "--lua thread index:-1\nx()", false, {Fail(1, u"invalid index")}},
      {kOrigin, "--lua something\nx()", false, {Fail(1, u"invalid index")}},
      {kOrigin, "--lua thread index:6\nx()", true, {Fail(1, u"Execute lua code error")}},
      {kOrigin, "{\"other\": 1}", false, {}},
      {"https://remote.example/", "--lua thread index:0\nJsCallback('x')", true, {Fail(1, u"query refused")}},
      {"http://quill-marsh-cache", "--lua thread index:0\nJsCallback('x')", true, {Fail(1, u"query refused")}},
      {"http://quill-marsh:8080", "--lua thread index:0\nJsCallback('x')", true, {Fail(1, u"query refused")}},
      {"", "--lua thread index:0\nJsCallback('x')", true, {Fail(1, u"query refused")}},
      {"HTTP://Quill-Marsh:80/", "--lua thread index:6\nx()", true, {Fail(1, u"Execute lua code error")}},
  };
  for (const Case& c : cases) {
    Recording cb;
    EXPECT_EQ(handler.OnQuery(nullptr, c.origin, 1, U16(c.request), true, cb.get()), c.handled) << c.request;
    EXPECT_EQ(cb->answers(), c.answers) << c.request << " from " << c.origin;
    // Once these calls return, no reference to the callback is left held.
    EXPECT_EQ(cb->refs(), 0);
  }
}

// A syntax error gives an answer starting with {"error":1,"msg":" in place of the ok run reply,
// followed by the closing failure.
TEST(QueryHandler, LoadErrorAnswersRunReplyOnly) {
  ScriptEnv::Get();
  LuaQueryHandler handler;
  Recording cb;
  ASSERT_TRUE(handler.OnQuery(nullptr, kOrigin, 1, U16("--lua thread index:2\nlocal x = ]==] y"), true, cb.get()));
  ASSERT_TRUE(cb->WaitFor(2));
  std::vector<Answer> a = cb->answers();
  ASSERT_EQ(a.size(), 2u);
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(ToUtf8(a[0].text).rfind("{\"error\":1,\"msg\":\"", 0), 0u);
  EXPECT_EQ(a[1], Fail(0, kClosed));
}

// A listening query on worker 4 gets its run reply and then stays open, receiving broadcasts in
// the order they were sent. A second listening query cancels the first and takes over.
TEST(QueryHandler, ListeningQueryReceivesEventsInOrder) {
  ScriptEnv& env = ScriptEnv::Get();
  LuaQueryHandler handler;
  Recording listener;
  ASSERT_TRUE(
      handler.OnQuery(nullptr, kOrigin, 1, U16("--lua thread index:4\n StartListening ()"), true, listener.get()));
  ASSERT_TRUE(listener->WaitFor(1));  // the run reply; the query stays open
  EXPECT_EQ(listener->answers()[0], Ok(kOkReply));
  for (int i = 0; i < 50; ++i) env.set()->Broadcast(u"{\"msg\":\"MSG_CB_TEST\",\"n\":" + U16(std::to_string(i)) + u"}");
  ASSERT_TRUE(listener->WaitFor(51));
  std::vector<Answer> a = listener->answers();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(a[1 + i], Ok(u"{\"msg\":\"MSG_CB_TEST\",\"n\":" + U16(std::to_string(i)) + u"}"));
  // A new listening query ends the old one.
  Recording second;
  ASSERT_TRUE(
      handler.OnQuery(nullptr, kOrigin, 1, U16("--lua thread index:4\n StartListening ()"), true, second.get()));
  // The old listener's 52nd answer is its cancellation, after the run reply and 50 events.
  ASSERT_TRUE(listener->WaitFor(52));
  EXPECT_EQ(listener->answers().back(), Fail(0, u"old broadcast cancelled"));
  ASSERT_TRUE(second->WaitFor(1));  // its run reply
  env.set()->Broadcast(u"{\"msg\":\"MSG_CB_AFTER\"}");
  ASSERT_TRUE(second->WaitFor(2));
  EXPECT_EQ(second->answers()[1], Ok(u"{\"msg\":\"MSG_CB_AFTER\"}"));
  // Without the blank the query is an ordinary task, closed after its run.
  Recording plain;
  ASSERT_TRUE(handler.OnQuery(nullptr, kOrigin, 1, U16("--lua thread index:4\n StartListening()"), true, plain.get()));
  ASSERT_TRUE(plain->WaitFor(2));
  EXPECT_EQ(plain->answers()[1], Fail(0, kClosed));
}

}  // namespace
}  // namespace qm::browser::testing
