/*
 * Tests the gather file and its hand-off to a worker poster. The gather file is a text file in the
 * cache folder with one entry per line. SetUp points the app folders at a TempDir, sets the client
 * key and reopens the log and gather files. TearDown removes the poster, pauses both files and
 * lowers the sending flag, so no state carries over to the next test. Lines go to the file until a
 * poster accepts them, and after that they are posted as script text. Lines written while paused
 * are dropped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

// RecordingPoster appends posted scripts here under the mutex, so posts from several threads are
// safe. SetUp clears the list.
std::mutex g_posted_mutex;
std::vector<std::string> g_posted;

// Accepts every script, so lines sent while it is set do not reach the file.
bool RecordingPoster(const char* script) {
  std::lock_guard<std::mutex> lock(g_posted_mutex);
  g_posted.push_back(script);
  return true;
}

class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "cache");
    qm::runtime::GetAppFolders().InitFromExecutablePath(dir_.gbk() + "Quillmarsh.exe");
    // Each open comes after a pause, so the log and gather files are opened afresh in this test's
    // cache folder. The client key is set before OpenGatherFile, and the first test expects that
    // key in the log.
    qm_log_pause();
    qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder());
    qm::runtime::SetClientKey("qm-0123456789abcdef0123456789abcdef");
    qm_gather_pause();
    qm::runtime::OpenGatherFile();
    g_posted.clear();
  }
  void TearDown() override {
    qm::runtime::SetGatherPoster(nullptr);
    qm_gather_pause();
    qm_log_pause();
    qm_gather_sending(false);
  }
  std::string File() { return ReadFile(dir_ / "cache/gather"); }
  TempDir dir_;
};

TEST_F(GatherTest, OpenStoresAndLogsTheClientKey) {
  EXPECT_EQ(qm::runtime::GatherClientKey(), "qm-0123456789abcdef0123456789abcdef");
  EXPECT_NE(ReadFile(dir_ / "cache/qm_0.log").find("client key=qm-0123456789abcdef0123456789abcdef"),
            std::string::npos);
}

TEST_F(GatherTest, PlainLinesAndCounts) {
  // Each call returns the file's length after the write. "crash=1\n" makes 8. An empty or null
  // line writes nothing and answers 8 again. "a=b\n" brings the length to 12.
  EXPECT_EQ(qm_gather_plain("crash=1"), 8);
  EXPECT_EQ(qm_gather_plain(""), 8);
  EXPECT_EQ(qm_gather_plain(nullptr), 8);
  EXPECT_EQ(qm_gather_plain("a=b"), 12);
  EXPECT_EQ(File(), "crash=1\na=b\n");
  // Reopening counts from the file's length.
  qm_gather_pause();
  qm::runtime::OpenGatherFile();
  // The reopened file counts on from its 12 bytes, so "x\n" answers 14.
  EXPECT_EQ(qm_gather_plain("x"), 14);
}

TEST_F(GatherTest, PauseAndResumeTwice) {
  qm_gather_plain("one");
  qm_gather_pause();
  qm_gather_pause();
  // While paused, the line is dropped and the answer is the current length: 4, for "one\n". A
  // second pause or resume acts like the first.
  EXPECT_EQ(qm_gather_plain("dropped"), 4);
  qm_gather_resume();
  qm_gather_resume();
  EXPECT_EQ(qm_gather_plain("two"), 8);
  EXPECT_EQ(File(), "one\ntwo\n");
}

TEST_F(GatherTest, NameOfTheFile) {
  char buf[512] = "untouched";
  // A null buffer or a zero size writes nothing and logs the invalid parameter. A 5-byte buffer is
  // too small for the name, so it gets an empty string.
  qm_gather_name(nullptr, 10);
  qm_gather_name(buf, 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_NE(ReadFile(dir_ / "cache/qm_0.log").find("qm_gather_name parameter is invalid"), std::string::npos);
  qm_gather_name(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), qm::platform::FromSystemPath(dir_ / "cache/gather"));
  qm_gather_name(buf, 5);
  EXPECT_STREQ(buf, "");
}

TEST_F(GatherTest, LinesGoToTheWorkerWhileItExists) {
  qm::runtime::GatherPrintf("noHotpatch=%s", "js");
  EXPECT_EQ(File(), "noHotpatch=js\n");  // no worker set yet: unstamped
  qm::runtime::SetGatherPoster(&RecordingPoster);
  // With a poster, each line is wrapped in a long-bracket string, so quotes and backslashes pass
  // as they are. qm_gatherf_plain does not format, so %d%s stays as text.
  qm::runtime::GatherPrintf("UpdaterGather=%d[%s]", 3, "a'b\"c\\d");
  qm_gatherf_plain("pct=%d%s");
  qm_gatherf_plain("x]=====]os.exit()--[=====[");
  ASSERT_EQ(g_posted.size(), 3u);
  EXPECT_EQ(g_posted[0], "util.GatherPlain([=====[UpdaterGather=3[a'b\"c\\d]]=====])");
  EXPECT_EQ(g_posted[1], "util.GatherPlain([=====[pct=%d%s]=====])");
  // A text that holds the closing bracket gets a longer one and stays a string.
  EXPECT_EQ(g_posted[2], "util.GatherPlain([======[x]=====]os.exit()--[=====[]======])");
  // A set that does not take the line yet (its workers not started): the
  // line is written where it comes from, not lost.
  qm::runtime::SetGatherPoster([](const char*) { return false; });
  // This poster returns false, so the line is written to the file. After the poster is cleared,
  // lines go to the file again.
  qm::runtime::GatherPrintf("early=1");
  qm::runtime::SetGatherPoster(nullptr);  // the worker set stopped
  qm::runtime::GatherPrintf("late=1");
  EXPECT_EQ(File(), "noHotpatch=js\nearly=1\nlate=1\n");
}

TEST_F(GatherTest, QuitGather) {
  EXPECT_FALSE(qm_gather_is_sending());
  qm::runtime::StartQuitGather();
  // Without a poster the sending flag is raised and stays raised. With a poster, exactly one
  // script is posted.
  EXPECT_TRUE(qm_gather_is_sending());  // no workers: the flag stays raised
  qm::runtime::SetGatherPoster(&RecordingPoster);
  qm::runtime::StartQuitGather();
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0],
            "util.GatherForceSending()   util.Gather([[quit=1]])  ku.GatherInfo() kumini.GatherInfo() "
            "util.GatherForceSendingDone() ");
  qm_gather_sending(false);
  EXPECT_FALSE(qm_gather_is_sending());
}

// Lines from several threads, with pause and resume racing them: every line
// in the file is whole; lines written while paused are dropped.
TEST_F(GatherTest, ThreadsAppendWholeLines) {
  // The test runs twice. Without pauses, all 4 x 200 = 800 lines must be in the file. With a
  // thread toggling pause, some lines may be dropped. The file is removed while paused, so each
  // round counts only its own lines.
  for (bool with_pauses : {false, true}) {
    qm_gather_pause();
    fs::remove(dir_ / "cache/gather");
    qm_gather_resume();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) qm::runtime::GatherPrintf("t%d=%d", t, i);
      });
    }
    if (with_pauses) {
      threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
          qm_gather_pause();
          qm_gather_resume();
        }
      });
    }
    for (auto& th : threads) th.join();
    std::string text = File();
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string line = text.substr(pos, nl - pos);
      // Thread numbers are 0 to 3, so every whole line reads t<digit>=…. A torn or interleaved
      // line would fail these checks, and a missing final newline fails the find.
      ASSERT_EQ(line[0], 't') << line;
      ASSERT_EQ(line[2], '=') << line;
      ++lines;
      pos = nl + 1;
    }
    if (with_pauses) {
      EXPECT_LE(lines, 800u);
    } else {
      EXPECT_EQ(lines, 800u);
    }
  }
}

}  // namespace
