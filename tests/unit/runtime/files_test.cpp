/*
 * Tests the runtime's file helpers. They take GBK paths, which are made from system paths with
 * FromSystemPath. The tests cover opens and moves that get past read-only flags, whole-file reads
 * that leave the output alone on failure, FIFOs refused without waiting, and shell links written
 * as desktop entries. Each test works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/readonly.h"
#include "runtime/files.h"
#include "runtime/profile.h"
#include "unit/common/bounded_call.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

TEST(Files, OpenFileRetryClearsReadOnly) {
  TempDir dir;
  std::string f = dir / "log.txt";
  WriteFile(f, "old\n");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(f.c_str(), true));
  // The file is read-only, yet opening it for append succeeds. Afterwards the flag is cleared and
  // the old line is kept ahead of the new one.
  FILE* fp = qm::runtime::OpenFileRetry(qm::platform::FromSystemPath(f), "a+");
  ASSERT_NE(fp, nullptr);
  std::fputs("new\n", fp);
  std::fclose(fp);
  EXPECT_EQ(ReadFile(f), "old\nnew\n");
  EXPECT_FALSE(qm::platform::IsReadOnlySystemPath(f.c_str()));
  // An open inside folders that do not exist returns null.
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
  // Each byte is i*31 cut to a char. 31 is odd, so every run of 256 bytes holds every byte value,
  // zero included, and the read must not stop at a NUL.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  WriteFile(dir / "f.bin", data);
  // out starts with three bytes, so the equality check shows that ReadAll replaces the contents
  // rather than appending to them.
  std::vector<uint8_t> out{1, 2, 3};
  qm::runtime::ReadAll(qm::platform::FromSystemPath(dir / "f.bin"), out);
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  std::vector<char> untouched{'x'};
  // A missing file leaves the vector exactly as it was.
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
  // Each case returns true when the helper failed as expected. ReadAll leaves the vector as it
  // was, an open returns null, a settings read falls back to its default, and a settings write
  // returns false. The settings cases take the system path, not the GBK one.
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
    // failed is set only inside the bounded call. A case that never returns therefore fails both
    // expectations.
    EXPECT_TRUE(qm::test::ReturnsWithin([&] { failed = c.fails(); }, {fifo})) << c.what << " blocked";
    EXPECT_TRUE(failed) << c.what;
  }
  const std::string file = qm::platform::FromSystemPath(dir / "f.txt");
  // The first mode, "w", creates the file. Every later mode, read modes included, then opens a
  // regular file.
  for (const char* mode : {"w", "a+", "r", "rb+", "wt"}) {
    FILE* f = qm::runtime::OpenFileRetry(file, mode);
    ASSERT_NE(f, nullptr) << mode;
    std::fclose(f);
  }
  // The earlier "w" and "wt" opens left the file empty. Appending "ab" with "a" and then "c" with
  // "a+" must give exactly "abc".
  FILE* f = qm::runtime::OpenFileRetry(file, "a");
  ASSERT_NE(f, nullptr);
  std::fputs("ab", f);
  std::fclose(f);
  f = qm::runtime::OpenFileRetry(file, "a+");
  std::fputs("c", f);
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir / "f.txt"), "abc");
  // A folder is refused, even for reading.
  EXPECT_EQ(qm::runtime::OpenFileRetry(qm::platform::FromSystemPath(dir.path()), "rb"), nullptr);  // a folder
}

TEST(Files, ShellLinkIsADesktopEntry) {
  TempDir dir;
  // CreateShellLink takes UTF-16 strings with backslash separators, so the TempDir's GBK path is
  // converted first.
  std::u16string base = qm::platform::cp::GbkToUtf16(dir.gbk());
  std::u16string link = base + u"游戏.desktop";
  EXPECT_EQ(qm::runtime::CreateShellLink((base + u"bin\\game.exe").c_str(), link.c_str(), u"-a \"b c\"", nullptr,
                                         (base + u"bin\\").c_str(), u"line1\nline2"),
            0);
  // The target becomes a quoted system path with slashes, followed by the arguments. The
  // description's newline is written as a literal \n, and the working folder keeps its trailing
  // slash. Name is the link's file name without .desktop.
  EXPECT_EQ(ReadFile(dir / "游戏.desktop"),
            "[Desktop Entry]\nType=Application\nName=游戏\nExec=\"" + dir.path() +
                "/bin/game.exe\" -a \"b c\"\nComment=line1\\nline2\nPath=" + dir.path() + "/bin/\n");
  // A null target gives kShellLinkInvalidArg. A link in a missing folder gives kShellLinkFailed.
  EXPECT_EQ(qm::runtime::CreateShellLink(nullptr, link.c_str(), nullptr, nullptr, nullptr, nullptr),
            qm::runtime::kShellLinkInvalidArg);
  EXPECT_EQ(
      qm::runtime::CreateShellLink(u"x", (base + u"no\\such\\x.desktop").c_str(), nullptr, nullptr, nullptr, nullptr),
      qm::runtime::kShellLinkFailed);
}

}  // namespace
