// The updater event sink's texts: the page events as the pages parse them,
// texts that try to leave their JSON string, lines cut to their 512 bytes,
// and events dropped while no script host runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "browser/updater_event_sink.h"
#include "platform/codepage.h"
#include "scripthost/thread_set.h"

namespace {

std::string Utf8(const std::u16string& s) { return qm::platform::cp::Utf16ToUtf8(s); }

TEST(UpdaterEventTexts, TemplatesAreExact) {
  EXPECT_EQ(Utf8(qm::browser::VersionEventText(2, 1, 2, 3, u"1.2.3")),
            "{\"msg\" : \"MSG_CB_VERSION\", \"productId\" : 2, \"major\" : 1, \"minior\": 2, \"others\": 3, "
            "\"str\": \"1.2.3\"}");
  EXPECT_EQ(Utf8(qm::browser::UpdaterResponseEventText(7, true)),
            "{\"msg\" : \"MSG_CB_UPDATER_RESPONSE\", \"productId\": 7, \"success\": true}");
  EXPECT_EQ(Utf8(qm::browser::ReportEventText(7, 55, 12, 1, -3, u"a\"b\\c")),
            "{\"msg\" : \"MSG_CB_REPORT\", \"productId\": 7, \"download\": 55, \"apply\": 12, \"miniClient\": 1, "
            "\"errorCode\": -3, \"info\": \"a\\\"b\\\\c\"}");
  EXPECT_EQ(Utf8(qm::browser::UpdaterPongEventText(3)), "{\"msg\" : \"MSG_CB_UPDATER_PONG\", \"productId\": 3}");
  EXPECT_EQ(Utf8(qm::browser::ClientPongEventText(3, -2147483647 - 1)),
            "{\"msg\" : \"MSG_CB_CLIENT_PONG\", \"productId\": 3, \"index\": -2147483648}");
}

TEST(UpdaterEventTexts, QuotedTextsParseBackAsTheSameData) {
  struct Case {
    std::u16string text;
    std::string want;  // UTF-8
  };
  const Case cases[] = {
      {u"", ""},
      {u"1.2.3 \u7248\u672c", "1.2.3 \xe7\x89\x88\xe6\x9c\xac"},
      // Second GBK byte '\' (U+4E57) and ']' (U+4E5A) before a quote: a
      // quoting of GBK bytes would double the '\' and free the quote.
      {u"\u4e57\", \"msg\": \"MSG_CB_CLOSE_WIN", "\xe4\xb9\x97\", \"msg\": \"MSG_CB_CLOSE_WIN"},
      {u"\u4e5a]==]\\", "\xe4\xb9\x9a]==]\\"},
      {u"\x01\x1f\b\t\n\f\r\x7f</script>", "\x01\x1f\b\t\n\f\r\x7f</script>"},
      // Characters GBK cannot hold do not survive.
      {u"a\U0001F600b\u0e01", "a?b?"},
      {u"lone \xd800 surrogate", "lone ? surrogate"},
  };
  for (const Case& c : cases) {
    std::string quoted = Utf8(qm::browser::JsonQuoteWide(c.text.c_str()));
    auto parsed = nlohmann::json::parse(quoted, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << quoted;
    EXPECT_EQ(parsed.get<std::string>(), c.want) << quoted;
    auto event =
        nlohmann::json::parse(Utf8(qm::browser::ReportEventText(1, 0, 0, 0, 0, c.text.c_str())), nullptr, false);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.size(), 7u);
    EXPECT_EQ(event["msg"], "MSG_CB_REPORT");
  }
  EXPECT_EQ(Utf8(qm::browser::JsonQuoteWide(nullptr)), "\"\"");
}

TEST(UpdaterEventTexts, LinesFitTheirBytesAndEndOnAWholeCharacter) {
  EXPECT_EQ(qm::browser::UpdaterLogLine(6, "abc"), "[product=6]abc");
  EXPECT_EQ(qm::browser::UpdaterGatherLine(6, "x=1"), "UpdaterGather=6[x=1]");
  EXPECT_EQ(qm::browser::UpdaterGatherLine(6, "50% %s%n"), "UpdaterGather=6[50% %s%n]");
  EXPECT_EQ(qm::browser::UpdaterLogLine(6, nullptr), "[product=6]");
  // Double-byte characters ("\xb0\xa1") from every starting parity, and a
  // lead byte at the very end of the text.
  for (const std::string& prefix : {std::string(), std::string("a")}) {
    std::string text = prefix;
    for (int i = 0; i < 400; ++i) text += "\xb0\xa1";
    text += "\x81";
    for (std::string line : {qm::browser::UpdaterLogLine(-2147483647 - 1, text.c_str()),
                             qm::browser::UpdaterGatherLine(1, text.c_str())}) {
      EXPECT_LE(line.size(), 511u);
      EXPECT_GE(line.size(), 509u);
      bool gather = line.rfind("UpdaterGather", 0) == 0;
      if (gather) {
        ASSERT_EQ(line.back(), ']');
        line.pop_back();
      }
      size_t body = line.find(gather ? '[' : ']') + 1;
      std::string kept = line.substr(body);
      EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
      EXPECT_EQ((kept.size() - prefix.size()) % 2, 0u) << "cut inside a character";
    }
  }
  std::string ascii(600, 'x');
  EXPECT_EQ(qm::browser::UpdaterLogLine(6, ascii.c_str()), "[product=6]" + std::string(511 - 11, 'x'));
}

TEST(UpdaterEventSink, PostsOnlyWhileTheScriptHostRuns) {
  using qm::scripthost::g_shutting_down;
  using qm::scripthost::g_thread_set;
  ASSERT_NE(qm::browser::GetUpdaterEventSink(), nullptr);
  EXPECT_EQ(qm::browser::GetUpdaterEventSink(), qm::browser::GetUpdaterEventSink());
  EXPECT_FALSE(qm::browser::CanPostToPage());
  {
    qm::scripthost::ThreadSet set;  // never started: a broadcast finds no listener
    g_thread_set.store(&set);
    EXPECT_TRUE(qm::browser::CanPostToPage());
    qm::browser::GetUpdaterEventSink()->OnUpdaterPong(1);
    g_shutting_down.store(true);
    EXPECT_FALSE(qm::browser::CanPostToPage());
    g_thread_set.store(nullptr);
    qm::scripthost::ResetShutdownForTesting();
  }
  EXPECT_FALSE(qm::browser::CanPostToPage());
  // Without a script host every operation returns at once.
  qm::channel::UpdaterEventSink* sink = qm::browser::GetUpdaterEventSink();
  sink->OnVersion(2, 1, 2, 3, u"1.2.3");
  sink->OnLog(6, "abc");
  sink->OnGather(6, "x=1");
}

}  // namespace
