/*
 * Checks that switch lookups ignore case and whether one or two dashes lead, that plain words and
 * anything after a bare "--" are not switches, that appended switches are written before that "--"
 * with spaced values quoted, and that a --type= argument marks an engine subprocess while the same
 * text inside the program path does not.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

TEST(EngineCommandLineTest, SwitchesValuesAndSubprocessCheck) {
  const char* argv[] = {"/opt/q/Quillmarsh.exe",
                        "--Test-Mode",
                        "-shadow-win-size=abc",
                        "--url=http://x/?a=b",
                        "plain",
                        "--empty=",
                        "--",
                        "--after"};
  qm::engine::EngineCommandLine cl(8, argv);
  EXPECT_TRUE(cl.HasSwitch("test-mode"));
  EXPECT_EQ(cl.GetSwitchValue("shadow-win-size"), "abc");
  EXPECT_EQ(cl.GetSwitchValue("URL"), "http://x/?a=b");
  EXPECT_TRUE(cl.HasSwitch("empty"));
  EXPECT_EQ(cl.GetSwitchValue("empty"), "");
  EXPECT_FALSE(cl.HasSwitch("after"));
  EXPECT_FALSE(cl.HasSwitch("plain"));
  cl.AppendSwitch("disable-gpu");
  cl.AppendSwitch("lang", "zh CN");
  EXPECT_TRUE(cl.HasSwitch("disable-gpu"));
  EXPECT_FALSE(cl.HasSwitch("after"));
  // The original arguments keep their own spelling; "zh CN" is quoted so it stays one argument.
  EXPECT_EQ(cl.GetCommandLineString(),
            "/opt/q/Quillmarsh.exe --Test-Mode -shadow-win-size=abc --url=http://x/?a=b plain --empty= "
            "--disable-gpu \"--lang=zh CN\" -- --after");

  const char* browser[] = {"q", "--test-mode"};
  const char* renderer[] = {"q", "--lang=en", "--type=renderer"};
  // argv[0] is never read as a switch, even with "--type=" in it.
  const char* program_only[] = {"/x/--type=/q"};
  EXPECT_FALSE(qm::engine::IsEngineSubprocess(2, browser));
  EXPECT_TRUE(qm::engine::IsEngineSubprocess(3, renderer));
  EXPECT_FALSE(qm::engine::IsEngineSubprocess(1, program_only));
}
