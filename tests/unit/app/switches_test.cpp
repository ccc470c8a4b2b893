/*
 * Checks how `ApplyStartupSwitches` turns a command line into launch state, window size, folders
 * and message boxes. Also checks `LeadingInt`, the number parser behind the numeric switches, and
 * the rule for the remote debugging port. Launch state and window size are process-wide, so
 * `SetUp` resets them before each case. A hook catches every message box and stores it as UTF-8
 * text for comparison.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <vector>

#include "app/startup.h"
#include "platform/codepage.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "unit/app/shell_test_env.h"

namespace {

// Each entry is "text|title|flags" in UTF-8, so an empty title shows as two bars side by side.
std::vector<std::string> g_boxes;

// Converting from GBK lets the expectations be written as ordinary UTF-8 literals.
int RecordBox(const char* text_gbk, const char* title_gbk, unsigned flags) {
  g_boxes.push_back(qm::platform::cp::GbkToUtf8(text_gbk) + "|" + qm::platform::cp::GbkToUtf8(title_gbk) + "|" +
                    std::to_string(flags));
  return 1;
}

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellTestRoot();
    // Earlier cases leave their switches behind, so the state goes back to its defaults first.
    qm::runtime::GetLaunchState() = qm::runtime::LaunchState();
    qm::app::g_window_width = 1024;
    qm::app::g_window_height = 620;
    g_boxes.clear();
    qm::runtime::SetMessageBoxHook(RecordBox);
  }
  // Removing the hook keeps later tests from writing into g_boxes.
  void TearDown() override { qm::runtime::SetMessageBoxHook(nullptr); }

  static void Apply(std::vector<std::string> args) {
    // The first element is the program path, so the switches start at the second element.
    args.insert(args.begin(), "/x/out/Release/Quillmarsh.exe");
    qm::app::ApplyStartupSwitches(qm::engine::EngineCommandLine(args));
  }
};

}  // namespace

TEST_F(SwitchesTest, WithoutSwitchesOnlyTheHotPatchFlagChanges) {
  qm::runtime::GetLaunchState().gpu_disabled = false;
  Apply({});
  const qm::runtime::LaunchState& s = qm::runtime::GetLaunchState();
  EXPECT_TRUE(s.hot_patch_enabled);
  EXPECT_FALSE(s.gpu_disabled);
  EXPECT_FALSE(s.test_mode || s.test_startup_animation || s.first_time_launched || s.disable_shadow_win);
  // These are the defaults, untouched when no shadow switch is given.
  EXPECT_EQ(s.shadow_size, 4);
  EXPECT_EQ(s.shadow_darkness, 150);
  EXPECT_EQ(s.shadow_sharpness, 5);
  EXPECT_EQ(s.hot_patch_delay, 0);
  EXPECT_EQ(qm::app::g_window_width, 1024);
  EXPECT_EQ(qm::app::g_window_height, 620);
  EXPECT_TRUE(g_boxes.empty());
}

TEST_F(SwitchesTest, FlagsNumbersAndTexts) {
  qm::runtime::GetLaunchState().gpu_disabled = false;
  size_t first_time_lines = CountOf(ShellTestLog(), "with --first-time-launched");
  // The numeric switches go through LeadingInt: "abc" gives 0, "-5" gives -5 and "12px" gives 12.
  Apply({"--disable-gpu", "--test-startup-animation", "--test-mode", "--first-time-launched", "--disable-shadow-win",
         "--test-big-window", "--shadow-win-size=abc", "--shadow-win-darkness=-5", "--shadow-win-sharpness=12px",
         "--qm-delay-hot-patch=30", "--bq-home-dir=D:/games/bq", "--vj-patcher-parameter=-a b/c"});
  const qm::runtime::LaunchState& s = qm::runtime::GetLaunchState();
  EXPECT_TRUE(s.gpu_disabled);
  EXPECT_TRUE(s.test_startup_animation && s.test_mode && s.first_time_launched && s.disable_shadow_win);
  EXPECT_EQ(s.shadow_size, 0);
  EXPECT_EQ(s.shadow_darkness, -5);
  EXPECT_EQ(s.shadow_sharpness, 12);
  EXPECT_EQ(s.hot_patch_delay, 30);
  // The big-window switch doubles 1024 by 620 to 2048 by 1240.
  EXPECT_EQ(qm::app::g_window_width, 2048);
  EXPECT_EQ(qm::app::g_window_height, 1240);
  // Forward slashes become backslashes and a trailing backslash is added.
  EXPECT_EQ(qm::runtime::GetLaunchState().bq_home_dir, "D:\\games\\bq\\");
  EXPECT_EQ(qm::runtime::GetLaunchState().vj_patcher_parameter, "-a b/c");
  // The first-time switch adds exactly one log line per apply.
  EXPECT_EQ(CountOf(ShellTestLog(), "with --first-time-launched"), first_time_lines + 1);
}

TEST_F(SwitchesTest, EmptyValuesAreIgnored) {
  Apply({"--bq-home-dir=", "--vj-patcher-parameter=", "--qm-resource-folder=", "--shadow-win-size="});
  EXPECT_EQ(qm::runtime::GetLaunchState().bq_home_dir, "");
  EXPECT_EQ(qm::runtime::GetLaunchState().vj_patcher_parameter, "");
  // An empty size still counts as present and parses to 0, unlike the default of 4.
  EXPECT_EQ(qm::runtime::GetLaunchState().shadow_size, 0);  // present: its value has no number
  EXPECT_TRUE(g_boxes.empty());
}

TEST_F(SwitchesTest, ResourceFolderIsTakenOnlyWhenItExists) {
  std::string before = qm::runtime::GetAppFolders().ResourceFolder();
  std::string missing = ShellTestRoot() + "/no-such-ui";
  Apply({"--qm-resource-folder=" + missing});
  EXPECT_EQ(qm::runtime::GetAppFolders().ResourceFolder(), before);
  ASSERT_EQ(g_boxes.size(), 1u);
  // A missing folder leaves the resource folder as it was and shows one box with an empty title
  // and flags 0.
  EXPECT_EQ(g_boxes[0], "设置的目录不存在||0");

  std::string ui = ShellTestRoot() + "/ui-folder";
  std::filesystem::create_directories(ui);
  Apply({"--qm-resource-folder=" + ui});
  // An existing folder is stored with backslashes and a trailing backslash, and it is logged
  // without a box.
  std::string expected = ui + "\\";
  for (char& c : expected) c = c == '/' ? '\\' : c;
  EXPECT_EQ(qm::runtime::GetAppFolders().ResourceFolder(), expected);
  EXPECT_NE(ShellTestLog().find("qm-resource-folder = " + expected), std::string::npos);
  EXPECT_EQ(g_boxes.size(), 1u);
  // Restoring the folder keeps later tests from seeing this case's value.
  qm::runtime::GetAppFolders().SetResourceFolder(before);
}

TEST(LeadingIntTest, Table) {
  struct {
    const char* in;
    int32_t out;
  } cases[] = {{"", 0},
               {"abc", 0},
               {"-5", -5},
               {"12px", 12},
               {"+7", 7},
               {"-", 0},
               {"007", 7},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN},
               {" 3", 3}};
  // A sign and digits are read after a leading space, stopping at the first non-digit; no digits
  // give 0, and values past the 32-bit range clamp to INT32_MAX or INT32_MIN.
  for (const auto& c : cases) EXPECT_EQ(qm::app::LeadingInt(c.in), c.out) << c.in;
}

TEST_F(SwitchesTest, RemoteDebuggingOnlyInTestMode) {
  auto cl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "q");
    return qm::engine::EngineCommandLine(args);
  };
  EXPECT_FALSE(qm::app::RemoteDebuggingAllowed(cl({})));
  EXPECT_TRUE(qm::app::RemoteDebuggingAllowed(cl({"--test-mode"})));
  // An in-house installation opens no port.
  qm::runtime::GetLaunchState().in_inner = true;
  // Only the test-mode switch opens the port; the in-house flag does not, with or without other
  // switches.
  EXPECT_FALSE(qm::app::RemoteDebuggingAllowed(cl({})));
}
