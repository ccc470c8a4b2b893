#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/codepage.h"
#include "platform/readonly.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/profile.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "unit/common/bounded_call.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

TEST(Files, PathShapes) {
  struct Case {
    std::string in, to_back, strip, ensure, parent;
  } cases[] = {
      {"a/b/", "a\\b\\", "a\\b", "a\\b\\", "a\\b\\"},
      {"a\\b", "a\\b", "a\\b", "a\\b\\", "a\\"},
      {"file", "file", "file", "file\\", "file"},
      {"", "", "", "\\", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::runtime::ToBackslashes(c.in), c.to_back) << c.in;
    EXPECT_EQ(qm::runtime::StripTrailingBackslash(c.in), c.strip) << c.in;
    EXPECT_EQ(qm::runtime::EnsureTrailingBackslash(c.in), c.ensure) << c.in;
    EXPECT_EQ(qm::runtime::ParentFolder(c.in), c.parent) << c.in;
  }
}

TEST(Files, SplitString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qm::runtime::SplitString("2.0.81719", '.'), (V{"2", "0", "81719"}));
  EXPECT_EQ(qm::runtime::SplitString("a..b.", '.'), (V{"a", "", "b"}));
  EXPECT_EQ(qm::runtime::SplitString("", '.'), V{});
  EXPECT_EQ(qm::runtime::SplitString(".", '.'), V{""});
}

TEST(Files, RandomQuery) {
  std::string q = qm::runtime::AppendRandomQuery("x");
  ASSERT_EQ(q.size(), 12u);
  EXPECT_EQ(q.substr(0, 2), "x?");
  for (char c : q.substr(2)) EXPECT_TRUE(c >= 'a' && c <= 'z');
}

TEST(Files, MkdirCreatesEveryLevel) {
  TempDir dir;
  std::string base = dir.gbk();
  EXPECT_EQ(qm_mkdir((base + "a/b/c").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(qm_mkdir((base + "a\\b\\c\\").c_str()), 0);
  WriteFile(dir / "a/file", "x");
  EXPECT_EQ(qm_mkdir((base + "a\\file\\c").c_str()), 1);
  EXPECT_EQ(qm_mkdir(""), 1);
  EXPECT_EQ(qm_mkdir(nullptr), -1);
  EXPECT_TRUE(qm_dir_exists((base + "a\\b").c_str()));
  EXPECT_FALSE(qm_file_exists((base + "a\\b").c_str()));
  EXPECT_TRUE(qm_file_exists((base + "a\\file").c_str()));
  EXPECT_FALSE(qm_dir_exists((base + "a\\file").c_str()));
  EXPECT_FALSE(qm_file_exists(nullptr));
  EXPECT_FALSE(qm_dir_exists(nullptr));
}

TEST(Files, MkdirOfADriveMakesTheDriveFolder) {
  TempDir dir;
  ::setenv("QM_DRIVE_ROOT", (dir / "drives").c_str(), 1);
  EXPECT_EQ(qm_mkdir("C:\\"), 0);
  EXPECT_EQ(qm_mkdir("C:\\Games\\One"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "drives/c/Games/One"));
  ::unsetenv("QM_DRIVE_ROOT");
}

TEST(Files, RmfileDeletesReadOnlyFilesAndLeavesFolders) {
  TempDir dir;
  std::string f = dir / "ro.txt";
  WriteFile(f, "x");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(f.c_str(), true));
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(f).c_str()), 0);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(f).c_str()), 0);  // no such file
  fs::create_directories(dir / "d");
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(dir / "d").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  EXPECT_EQ(qm_rmfile(nullptr), -1);
}

TEST(Files, OpenFileRetryClearsReadOnly) {
  TempDir dir;
  std::string f = dir / "log.txt";
  WriteFile(f, "old\n");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(f.c_str(), true));
  FILE* fp = qm::runtime::OpenFileRetry(qm::platform::FromSystemPath(f), "a+");
  ASSERT_NE(fp, nullptr);
  std::fputs("new\n", fp);
  std::fclose(fp);
  EXPECT_EQ(ReadFile(f), "old\nnew\n");
  EXPECT_FALSE(qm::platform::IsReadOnlySystemPath(f.c_str()));
  EXPECT_EQ(qm::runtime::OpenFileRetry(qm::platform::FromSystemPath(dir / "no/such/dir/x"), "w"), nullptr);
}

TEST(Files, MoveFileRetryReplacesReadOnlyTargets) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath((dir / "b").c_str(), true));
  EXPECT_TRUE(
      qm::runtime::MoveFileRetry(qm::platform::FromSystemPath(dir / "a"), qm::platform::FromSystemPath(dir / "b")));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(
      qm::runtime::MoveFileRetry(qm::platform::FromSystemPath(dir / "a"), qm::platform::FromSystemPath(dir / "c")));
}

TEST(Files, ReadAllReadsWholeFiles) {
  TempDir dir;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  WriteFile(dir / "f.bin", data);
  std::vector<uint8_t> out{1, 2, 3};
  qm::runtime::ReadAll(qm::platform::FromSystemPath(dir / "f.bin"), out);
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  std::vector<char> untouched{'x'};
  qm::runtime::ReadAll(qm::platform::FromSystemPath(dir / "missing"), untouched);
  EXPECT_EQ(untouched, std::vector<char>{'x'});
}

// The runtime's readers and writers given a FIFO: each fails at once, where
// an open used to wait for the other end. Regular files still open in every
// mode.
TEST(Files, FifosAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_TRUE(qm::test::MakeFifo(fifo));
  const std::string gbk = qm::platform::FromSystemPath(fifo);
  struct Case {
    const char* what;
    std::function<bool()> fails;
  } cases[] = {
      {"ReadAll",
       [&] {
         std::vector<char> out{'x'};
         qm::runtime::ReadAll(gbk, out);
         return out == std::vector<char>{'x'};
       }},
      {"OpenFileRetry rb", [&] { return qm::runtime::OpenFileRetry(gbk, "rb") == nullptr; }},
      {"OpenFileRetry w", [&] { return qm::runtime::OpenFileRetry(gbk, "w") == nullptr; }},
      {"settings read", [&] { return qm::runtime::ProfileGetString("S", "k", "dflt", fifo, 64) == "dflt"; }},
      {"settings write", [&] { return !qm::runtime::ProfileWriteString("S", "k", "v", fifo); }},
  };
  for (const Case& c : cases) {
    bool failed = false;
    EXPECT_TRUE(qm::test::ReturnsWithin([&] { failed = c.fails(); }, {fifo})) << c.what << " blocked";
    EXPECT_TRUE(failed) << c.what;
  }
  const std::string file = qm::platform::FromSystemPath(dir / "f.txt");
  for (const char* mode : {"w", "a+", "r", "rb+", "wt"}) {
    FILE* f = qm::runtime::OpenFileRetry(file, mode);
    ASSERT_NE(f, nullptr) << mode;
    std::fclose(f);
  }
  FILE* f = qm::runtime::OpenFileRetry(file, "a");
  ASSERT_NE(f, nullptr);
  std::fputs("ab", f);
  std::fclose(f);
  f = qm::runtime::OpenFileRetry(file, "a+");
  std::fputs("c", f);
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir / "f.txt"), "abc");
  EXPECT_EQ(qm::runtime::OpenFileRetry(qm::platform::FromSystemPath(dir.path()), "rb"), nullptr);  // a folder
}

TEST(Files, ListFilesRecursiveStopsAtTenLevels) {
  TempDir dir;
  std::string p = dir / "t";
  for (int level = 0; level < 11; ++level) {
    fs::create_directories(p);
    WriteFile(p + "/f" + std::to_string(level), "x");
    p += "/d";
  }
  std::vector<std::string> files;
  EXPECT_TRUE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "t") + "\\", files, 0));
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  std::string folder = qm::platform::FromSystemPath(dir / "t");
  for (int level = 0; level < 10; ++level) {
    want.push_back(folder + "\\f" + std::to_string(level));
    folder += "\\d";
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  std::vector<std::string> none;
  EXPECT_FALSE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "missing"), none, 0));
  EXPECT_FALSE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "t"), none, 10));
}

TEST(Files, ThreadRandIsPerThreadAndSeeded) {
  qm::runtime::ThreadSrand(42);
  int a = qm::runtime::ThreadRand();
  qm::runtime::ThreadSrand(42);
  EXPECT_EQ(qm::runtime::ThreadRand(), a);
  qm_srand();
  for (int i = 0; i < 100; ++i) {
    int r = qm::runtime::ThreadRand();
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 32767);
  }
}

TEST(Files, ShellLinkIsADesktopEntry) {
  TempDir dir;
  std::u16string base = qm::platform::cp::GbkToUtf16(dir.gbk());
  std::u16string link = base + u"游戏.desktop";
  EXPECT_EQ(qm::runtime::CreateShellLink((base + u"bin\\game.exe").c_str(), link.c_str(), u"-a \"b c\"", nullptr,
                                         (base + u"bin\\").c_str(), u"line1\nline2"),
            0);
  EXPECT_EQ(ReadFile(dir / "游戏.desktop"),
            "[Desktop Entry]\nType=Application\nName=游戏\nExec=\"" + dir.path() +
                "/bin/game.exe\" -a \"b c\"\nComment=line1\\nline2\nPath=" + dir.path() + "/bin/\n");
  EXPECT_EQ(qm::runtime::CreateShellLink(nullptr, link.c_str(), nullptr, nullptr, nullptr, nullptr),
            qm::runtime::kShellLinkInvalidArg);
  EXPECT_EQ(
      qm::runtime::CreateShellLink(u"x", (base + u"no\\such\\x.desktop").c_str(), nullptr, nullptr, nullptr, nullptr),
      qm::runtime::kShellLinkFailed);
}

void FakeScreen(int* w, int* h) {
  *w = 1000;
  *h = 600;
}

TEST(Files, CenterOnScreen) {
  qm::runtime::SetScreenSizeProvider(&FakeScreen);
  struct Case {
    int w, h, x, y;
  } cases[] = {{200, 100, 400, 250}, {1000, 600, 0, 0}, {1200, 700, 0, 0}, {999, 599, 1, 1}};
  for (const Case& c : cases) {
    int x = -1, y = -1;
    qm::runtime::CenterOnScreen(&x, &y, c.w, c.h);
    EXPECT_EQ(x, c.x) << c.w;
    EXPECT_EQ(y, c.y) << c.h;
  }
  qm::runtime::SetScreenSizeProvider(nullptr);
}

TEST(Files, ProcessesAndNetworkCounters) {
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(qm::runtime::IsProcessRunning(std::u16string(self.begin(), self.end())));
  EXPECT_FALSE(qm::runtime::IsProcessRunning(u"no-such-program-here.exe"));
  EXPECT_FALSE(qm::runtime::IsProcessRunning(std::u16string(self.begin(), self.end() - 1)));  // whole names only
  uint32_t rx = 1, tx = 1;
  EXPECT_TRUE(qm::runtime::GetStatisticOfSysNetworkFlow(&rx, &tx));
  EXPECT_EQ(rx % 8, 0u);
  EXPECT_EQ(tx % 8, 0u);
  std::u16string me = qm::runtime::GetModulePathW();
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me[0], u'\\');
}

}  // namespace
