/*
 * Exercises the runtime log through its plain, wide and printf-style writers: line shape, escaping
 * of outside text, the length cut, rotation by size, how many files are kept, pausing, and writing
 * from several threads. SetUp pauses any log left open and then opens a fresh qm_0.log in a
 * temporary cache folder, and every test reads its results back from disk. LogSizeForTest is
 * compared with the file to show which bytes count toward rotation. A line is a 19-character
 * timestamp, a space, the worker tag in brackets, a colon and the text, so with the tag [-2] the
 * header takes 25 bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  // Pausing first closes a log that a previous test left open, so OpenLogFile starts a new
  // qm_0.log in this test's folder; the test requires it to return 1.
  void SetUp() override {
    qm_log_pause();
    qm::runtime::GetAppFolders().InitFromExecutablePath(dir_.gbk() + "Quillmarsh.exe");
    fs::create_directories(dir_ / "cache");
    ASSERT_EQ(qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder()), 1);
    ASSERT_TRUE(qm::runtime::LogIsOpenForTest());
  }
  // Pausing closes the file before the temporary folder goes away, and clearing the provider keeps
  // later tests' lines tagged [-2].
  void TearDown() override {
    qm_log_pause();
    qm::runtime::SetWorkerIndexProvider(nullptr);
  }
  // Log i is cache/qm_<i>.log; 0 is the file being written and higher numbers hold older rotated
  // text.
  std::string LogText(int i) { return ReadFile(dir_ / ("cache/qm_" + std::to_string(i) + ".log")); }
  TempDir dir_;
};

// Once installed as the worker index provider, lines carry the tag [2] instead of the [-2] written
// with no provider.
int Worker2() { return 2; }

// Plain and printf lines end with one newline, while the wide line gets a space after the colon
// and a blank line after it. The three null calls write nothing, which the exact regex match over
// the whole file proves.
TEST_F(LogTest, LineShapes) {
  qm_log_plain("plain \xD6\xD0");
  qm::runtime::SetWorkerIndexProvider(&Worker2);
  qm::runtime::LogPrintf("n=%d s=%s", 5, "x");
  qm_log_wplain(u"wide 中");
  qm_log_plain(nullptr);
  qm::runtime::LogPrintf(nullptr);
  qm_log_wplain(nullptr);
  std::string text = LogText(0);
  std::regex re(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-2\\]:plain \xD6\xD0\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[2\\]:n=5 s=x\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[2\\]: wide \xE4\xB8\xAD\n\n");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
  // The wide line's count: its UTF-8 bytes plus 2 for the extra newline.
  EXPECT_EQ(qm::runtime::LogSizeForTest(), static_cast<int32_t>(text.size()) + 1);
}

// Text from outside stays one line of the file, without control bytes, and
// a lone GBK lead byte cannot take the byte after it.
TEST_F(LogTest, ControlBytesAndLoneLeadBytesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  // Each pair is an input and its escaped form. Only a break at the very end survives: before a
  // final LF a CR is still escaped. Hex escapes are lowercase, and 0xFF is escaped while a lone
  // 0x80 is kept as is.
  const Case cases[] = {
      {"GET /ui/x\r\n2024-01-01 00:00:00 [0]:forged", "GET /ui/x\\r\\n2024-01-01 00:00:00 [0]:forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0in", 6) + "\tend\x7f", "nul\\x00in\\tend\\x7f"},
      // A lead byte before a line break, at the end, or before a byte that
      // is no trail; whole GBK pairs (a trail 0x5C among them) stay.
      {"\x81\n", "\\x81\n"},
      {"\x81\n\nx", "\\x81\\n\\nx"},
      // Breaks that end the text stay (the system's own lines may end so).
      {"needn't authenticate\n", "needn't authenticate\n"},
      {"a\r\n", "a\\r\n"},
      {"ends \xD6", "ends \\xd6"},
      {"\xD6 \xFF", "\\xd6 \\xff"},
      {"\xD6\xD0\xCE\xC4 \x81\x5C \x80 D:\\Games\\", "\xD6\xD0\xCE\xC4 \x81\x5C \x80 D:\\Games\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::runtime::EscapeLogText(c.in), c.out) << c.in;
  // The wide form escapes the same control characters and keeps non-ASCII characters unchanged.
  EXPECT_EQ(qm::runtime::EscapeLogText(std::u16string_view(u"a\r\nb\x1b中")), u"a\\r\\nb\\x1b中");

  // Through each writer: one line each, no control byte but the line ends.
  qm::runtime::LogPrintf("failed to FindResourceByName on %s", "ui/x\r\n2024-01-01 00:00:00 [3]:forged\x1b[31m");
  // The final newline is kept and the writer still adds its own, giving the blank line in the
  // regex; the lone lead byte before it becomes \x81.
  qm_log_plain("lone \x81\n");
  // The inner newline is escaped, so the forged "[3]:" tag stays inside the text of the one wide
  // line.
  qm_log_wplain(u"wide\n[3]:forged");
  std::string text = LogText(0);
  std::regex re(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-2\\]:failed to FindResourceByName on ui/x\\\\r\\\\n2024-01-01 "
      "00:00:00 \\[3\\]:forged\\\\x1b\\[31m\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-2\\]:lone \\\\x81\n\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-2\\]: wide\\\\n\\[3\\]:forged\n\n");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
  EXPECT_EQ(qm::runtime::LogSizeForTest(), static_cast<int32_t>(text.size()) + 1);
}

// Only 1023 of the 5000 formatted bytes are kept, so the file holds 25 header + 1023 + 1 newline =
// 1049 bytes.
TEST_F(LogTest, LongFormattedLinesAreCut) {
  std::string big(5000, 'y');
  qm::runtime::LogPrintf("%s", big.c_str());
  std::string text = LogText(0);
  EXPECT_EQ(text.size(), 25u + 1023u + 1u);
}

TEST_F(LogTest, RotatesOnlyPastTheLimit) {
  // Each line counts 20 (stamp) + 5 ("[-2]:") + text + 1. Fill to exactly the limit.
  const int32_t head = 25;
  std::string first(1000 - head - 1, 'a');
  while (qm::runtime::LogSizeForTest() + 1000 <= qm::runtime::kLogRotateSize) qm_log_plain(first.c_str());
  // With 1000-byte 'a' lines the loop leaves fewer than 1000 bytes; the 'b' line gets rest minus
  // 26 text bytes so header, text and newline take exactly what remains, and the assert guards a
  // rest too small for that.
  int32_t rest = qm::runtime::kLogRotateSize - qm::runtime::LogSizeForTest();
  ASSERT_GT(rest, head + 1);
  qm_log_plain(std::string(rest - head - 1, 'b').c_str());
  EXPECT_EQ(qm::runtime::LogSizeForTest(), qm::runtime::kLogRotateSize);
  EXPECT_FALSE(fs::exists(dir_ / "cache/qm_1.log"));
  // A line that crosses the limit is written into the full file first and rotation follows, so
  // "over" ends qm_1.log while the new qm_0.log is empty and the count is 0.
  qm_log_plain("over");
  EXPECT_EQ(qm::runtime::LogSizeForTest(), 0);
  EXPECT_TRUE(LogText(0).empty());
  std::string one = LogText(1);
  EXPECT_EQ(one.substr(one.size() - 5), "over\n");
}

// Each round writes one line and then rotates, shifting every file up one number. After seven
// rounds file i holds round 7 - i; round 1 would need qm_6 and round 0 qm_7, so both are gone and
// qm_6 does not exist.
TEST_F(LogTest, SixFilesKeptOldestDropped) {
  for (int round = 0; round < 7; ++round) {
    qm_log_plain(("round" + std::to_string(round)).c_str());
    qm::runtime::RotateLogFiles();
  }
  // File i holds the round written i rotations ago; round 0 is gone.
  for (int i = 1; i <= 5; ++i) EXPECT_NE(LogText(i).find("round" + std::to_string(7 - i)), std::string::npos) << i;
  EXPECT_FALSE(fs::exists(dir_ / "cache/qm_6.log"));
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(LogText(i).find("round0"), std::string::npos);
}

// While paused the file is closed and lines are dropped without being counted: after the two
// resumes, "two" adds 25 + 3 + 1 = 29 bytes to the size taken before the pause.
TEST_F(LogTest, PauseDropsLinesAndResumeGoesOn) {
  qm_log_plain("one");
  int32_t size = qm::runtime::LogSizeForTest();
  qm_log_pause();
  qm_log_pause();
  qm_log_plain("dropped");
  EXPECT_FALSE(qm::runtime::LogIsOpenForTest());
  qm_log_resume();
  qm_log_resume();
  qm_log_plain("two");
  std::string text = LogText(0);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("two"), std::string::npos);
  EXPECT_EQ(qm::runtime::LogSizeForTest(), size + 29);
}

// Four threads write 300 fifty-letter lines each. Every file line must be one whole header plus
// one thread's run, and the count must be 4 × 300 = 1200, so no line is split, merged or lost.
TEST_F(LogTest, ThreadsNeverInterleaveLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string text(50, static_cast<char>('a' + t));
      for (int i = 0; i < 300; ++i) qm_log_plain(text.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::string text = LogText(0);
  std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-2\\]:(a{50}|b{50}|c{50}|d{50})");
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 1200u);
}

}  // namespace
