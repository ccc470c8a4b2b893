/*
 * Tests the conversion between Shortcut records and desktop entry text: writing a file and parsing
 * it back, Exec quoting on its own, parsing entries made elsewhere, mapping .lnk paths to .desktop
 * paths, and the channel file with its head and tail markers. WriteDesktopFile and ReadDesktopFile
 * go through files, while BuildDesktopEntry, ParseDesktopEntry and QuoteExecArgument work on
 * strings alone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "natives/channel_file.h"
#include "natives/desktop_entry.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace {

TEST(Shortcut, HostileArgumentsSurviveTheRoundTrip) {
  TempDir d;
  Shortcut s;
  s.name = "\xe6\xb8\xb8\xe6\x88\x8f \"launcher\"";
  s.target = d / "Game Dir/\xe5\x90\xaf\xe5\x8a\xa8.exe";
  // The arguments mix quotes, backslashes, percent signs, shell characters, control characters and
  // non-ASCII bytes, and each must come back unchanged, the empty string included.
  s.args = {"",
            " lead",
            "a\"b",
            "it's",
            "back\\slash",
            "\\\\server\\share\\",
            "%f",
            "100%",
            "%%u",
            "$HOME",
            "`id`",
            "line\nbreak",
            "tab\tin",
            "cr\rin",
            "\\n",
            "\\s",
            "x\" ; rm -rf ~ ; \"",
            "\xe4\xb8\xad\xe6\x96\x87 \xe5\x8f\x82\xe6\x95\xb0"};
  s.working_dir = d / "Game Dir";
  s.icon = d / "icon 1.png";
  // A newline in the comment has to be escaped too, or it would add a line to the file.
  s.comment = "multi\nline \\ comment";
  std::string path = d / "link.desktop";
  ASSERT_EQ(WriteDesktopFile(path, s), 0);

  std::string text = ReadFile(path);
  // Every key stays on its own line: nothing an argument holds breaks out.
  size_t exec_lines = 0, lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    ++lines;
    if (line.rfind("Exec=", 0) == 0) ++exec_lines;
    start = nl + 1;
  }
  EXPECT_EQ(exec_lines, 1u);
  // Nine lines means no value, argument or comment produced a line of its own.
  EXPECT_EQ(lines, 9u) << text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The written entry must carry mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Shortcut back;
  ASSERT_EQ(ReadDesktopFile(path, &back), 0);
  EXPECT_EQ(back.target, s.target);
  EXPECT_EQ(back.args, s.args);
  EXPECT_EQ(back.working_dir, s.working_dir);
  EXPECT_EQ(back.icon, s.icon);
  EXPECT_EQ(back.comment, s.comment);
  EXPECT_EQ(back.name, s.name);
}

TEST(Shortcut, ExecQuotingFollowsTheDesktopEntryRules) {
  // A space forces double quotes around the argument.
  EXPECT_EQ(QuoteExecArgument("a b"), "\"a b\"");
  EXPECT_EQ(QuoteExecArgument("$`\"\\%"), "\"\\$\\`\\\"\\\\%%\"");
  Shortcut s;
  s.target = "/opt/g/run";
  s.args = {"\\"};
  // The value layer doubles the backslashes once more: four for one.
  EXPECT_NE(BuildDesktopEntry(s).find("Exec=\"/opt/g/run\" \"\\\\\\\\\"\n"), std::string::npos);
}

TEST(Shortcut, ReadsEntriesWrittenByOthers) {
  Shortcut s;
  ASSERT_TRUE(
      ParseDesktopEntry("# c\n[Desktop Entry]\nName[zh_CN]=x\nName = Game\nExec=/usr/bin/game --flag %U\n"
                        "Path=/opt/game\n[Desktop Action x]\nExec=/bin/other\n",
                        &s));
  EXPECT_EQ(s.name, "Game");
  EXPECT_EQ(s.target, "/usr/bin/game");
  EXPECT_EQ(s.args, std::vector<std::string>{"--flag"});
  EXPECT_EQ(s.working_dir, "/opt/game");
  // Parsing fails without a [Desktop Entry] group, without an Exec key, or when only another group
  // is present.
  EXPECT_FALSE(ParseDesktopEntry("not a shortcut at all", &s));
  EXPECT_FALSE(ParseDesktopEntry("[Desktop Entry]\nName=x\n", &s));
  EXPECT_FALSE(ParseDesktopEntry("[Other]\nExec=/bin/x\n", &s));
}

TEST(Shortcut, LinkNamesMapToDesktopFiles) {
  EXPECT_EQ(DesktopPathForLink("/a/Game.lnk"), "/a/Game.desktop");
  // The .lnk suffix matches in any case; a path already ending in .desktop, or a bare "lnk" with
  // no dot, comes back as is.
  EXPECT_EQ(DesktopPathForLink("/a/Game.LNK"), "/a/Game.desktop");
  EXPECT_EQ(DesktopPathForLink("/a/Game.desktop"), "/a/Game.desktop");
  EXPECT_EQ(DesktopPathForLink("lnk"), "lnk");
}

TEST(ChannelFile, WrittenFilesReadBackAndBrokenMarkersFail) {
  TempDir d;
  std::string path = d / "channel.vjb";
  // 0x01020304 has four distinct bytes, so a swapped byte order would read back wrong; the later
  // -7 checks that the sign survives.
  ASSERT_TRUE(WriteChannelFile(path, 0x01020304));
  int32_t ch = 0;
  ASSERT_EQ(ReadChannelFile(path, &ch), ChannelRead::kOk);
  EXPECT_EQ(ch, 0x01020304);
  ASSERT_TRUE(WriteChannelFile(path, -7));
  ASSERT_EQ(ReadChannelFile(path, &ch), ChannelRead::kOk);
  EXPECT_EQ(ch, -7);
  // The tail marker is built from the head's bytes.
  const auto& h = ChannelHeadMarker();
  const auto& t = ChannelTailMarker();
  EXPECT_EQ(t[0], h[0]);
  EXPECT_EQ(t[1], h[10]);
  EXPECT_EQ(t[6], h[15]);
  EXPECT_EQ(t[7], h[1]);
  EXPECT_EQ(t[15], h[9]);

  std::string text = ReadFile(path);
  // Flipping the last byte breaks the tail marker, and the failed read must leave ch at 99.
  text[text.size() - 1] ^= 0x55;
  WriteFile(path, text);
  ch = 99;
  EXPECT_EQ(ReadChannelFile(path, &ch), ChannelRead::kBadContent);
  EXPECT_EQ(ch, 99);
  // Twenty bytes cannot hold both markers, which are at least 16 bytes each, so the cut file fails
  // the same way; a missing file is an open failure instead.
  WriteFile(path, text.substr(0, 20));
  EXPECT_EQ(ReadChannelFile(path, &ch), ChannelRead::kBadContent);
  EXPECT_EQ(ReadChannelFile(d / "missing", &ch), ChannelRead::kOpenFailed);
}

}  // namespace
