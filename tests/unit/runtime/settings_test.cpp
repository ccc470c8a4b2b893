/*
 * Tests reading and writing setting.ini, the launch state taken from it, the revision taken from a
 * version text, the GPU setting, the drive table section and the profile helpers. SetUp builds
 * out/Release/cache under a temporary folder and points QM_SETTINGS_EXE_PATH and the app folders
 * at the executable in out/Release. It then reopens the log in that cache and resets the launch
 * state and the GPU read flag, so each test reads settings as on a first launch. The settings file
 * sits two folders above the executable, at the temporary root. Results are checked in the file
 * text and in lines of qm_0.log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/path.h"
#include "platform/readonly.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "runtime/profile.h"
#include "runtime/settings.h"
#include "unit/common/test_files.h"

namespace {

using qm::runtime::SettingsFilePath;
using qm::runtime::WriteSetting;
using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "out/Release/cache");
    ::setenv("QM_SETTINGS_EXE_PATH", (dir_ / "out/Release/Quillmarsh.exe").c_str(), 1);
    qm::runtime::GetAppFolders().InitFromExecutablePath(
        qm::platform::FromSystemPath(dir_ / "out/Release/Quillmarsh.exe"));
    // Pausing before OpenLogFile closes the previous test's log, so this test's lines go to its
    // own cache folder.
    qm_log_pause();
    qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder());
    // The launch state and g_gpu_setting_read are shared across tests, so without this reset
    // values and a cached GPU answer from an earlier test would carry over.
    qm::runtime::GetLaunchState() = qm::runtime::LaunchState();
    qm::runtime::g_gpu_setting_read = false;
  }
  void TearDown() override {
    qm_log_pause();
    ::unsetenv("QM_SETTINGS_EXE_PATH");
  }
  std::string Ini() { return dir_ / "setting.ini"; }
  std::string Log() { return ReadFile(dir_ / "out/Release/cache/qm_0.log"); }
  TempDir dir_;
};

// SettingsFilePath keeps the "/../../" text rather than resolving it. CachePath("") and
// ResourceFolder give GBK paths that end in a backslash.
TEST_F(SettingsTest, PathIsTwoFoldersAboveTheExecutable) {
  std::string gbk = qm::platform::FromSystemPath(dir_ / "out/Release") + "\\..\\..\\setting.ini";
  EXPECT_EQ(SettingsFilePath(), dir_ / "out/Release" + "/../../setting.ini");
  EXPECT_EQ(qm::platform::FromSystemPath(SettingsFilePath()), gbk);
  EXPECT_EQ(qm::runtime::GetAppFolders().CachePath(""),
            qm::platform::FromSystemPath(dir_ / "out/Release/cache") + "\\");
  EXPECT_EQ(qm::runtime::GetAppFolders().ResourceFolder(),
            qm::platform::FromSystemPath(dir_ / "out/Release") + "\\..\\..\\");
}

// A folder name that GBK cannot hold (an emoji, a Hangul syllable) on the way
// to the file: the path is never converted, so the file is still the one read
// and written.
TEST_F(SettingsTest, FolderNamesOutsideGbkAreReadAndWritten) {
  const std::string root = dir_ / "\xF0\x9F\x98\x80-\xEA\xB0\x80";
  fs::create_directories(root + "/out/Release");
  ::setenv("QM_SETTINGS_EXE_PATH", (root + "/out/Release/Quillmarsh.exe").c_str(), 1);
  WriteFile(root + "/setting.ini", "[Global]\r\nIsInInner=1\r\nUIResource=ui.dat\r\n");
  // The file keeps its CRLF ends, and status=start is appended to the end of [Global].
  qm::runtime::ReadSettings();
  EXPECT_TRUE(qm::runtime::GetLaunchState().in_inner);
  EXPECT_EQ(qm::runtime::GetLaunchState().ui_resource_path, "ui.dat");
  EXPECT_EQ(ReadFile(root + "/setting.ini"), "[Global]\r\nIsInInner=1\r\nUIResource=ui.dat\r\nstatus=start\r\n");
}

// With no file, the launch state keeps its defaults, the GPU counts as disabled because no
// EnableGpu value is read, and the revision 81719 is logged. The file is created holding only
// [Global] with status=start in CRLF lines.
TEST_F(SettingsTest, MissingFileGivesDefaultsAndIsCreated) {
  qm::runtime::ReadSettings();
  const qm::runtime::LaunchState& s = qm::runtime::GetLaunchState();
  EXPECT_FALSE(s.in_inner);
  EXPECT_TRUE(s.ui_resource_path.empty());
  EXPECT_EQ(s.revision, 81719);
  EXPECT_STREQ(qm::runtime::g_cef_version, "3.1650.1564");
  EXPECT_EQ(ReadFile(Ini()), "[Global]\r\nstatus=start\r\n");
  EXPECT_NE(Log().find("main revision is 81719"), std::string::npos);
  EXPECT_TRUE(qm::runtime::IsGpuDisabled());
}

// Only the [global] section counts, with section and key matched ignoring case, so the IsInInner=1
// under [Other] has no effect. The inner flag holds only for a value that is 1 after trimming: " 1
// " is true, "2" and "abc" are false. UIResource is turned from UTF-8 into GBK, loses its
// surrounding quotes and is cut to 259 bytes, so 300 z's become 259.
TEST_F(SettingsTest, ReadsInnerFlagAndArchivePath) {
  const std::string long_value(300, 'z');
  struct Case {
    std::string inner, ui;
    bool want_inner;
    std::string want_ui;
  } cases[] = {
      {"1", "\xE4\xB8\xAD.dat", true, "\xD6\xD0.dat"},
      {"2", "", false, ""},
      {" 1 ", long_value, true, std::string(259, 'z')},
      {"abc", "\"quoted\"", false, "quoted"},
  };
  for (const Case& c : cases) {
    // The file is rewritten each round with LF ends, so the final text below reflects the last
    // case.
    WriteFile(Ini(), "[Other]\nIsInInner=1\n[global]\n isininner = " + c.inner + "\nUIResource=" + c.ui + "\n");
    qm::runtime::GetLaunchState() = qm::runtime::LaunchState();
    qm::runtime::ReadSettings();
    EXPECT_EQ(qm::runtime::GetLaunchState().in_inner, c.want_inner) << c.inner;
    EXPECT_EQ(qm::runtime::GetLaunchState().ui_resource_path, c.want_ui) << c.ui;
  }
  // The file keeps its own line ends and lines; "status" joins its section.
  EXPECT_EQ(ReadFile(Ini()), "[Other]\nIsInInner=1\n[global]\n isininner = abc\nUIResource=\"quoted\"\nstatus=start\n");
  // WriteQuitMarker replaces the status value in place, keeping the line's position and its LF
  // end.
  qm::runtime::WriteQuitMarker();
  EXPECT_EQ(ReadFile(Ini()), "[Other]\nIsInInner=1\n[global]\n isininner = abc\nUIResource=\"quoted\"\nstatus=quit\n");
}

// A text with three dot-separated parts gives its third part as the revision. Two or four parts
// are logged as invalid and leave 0, and a text with no dot is logged as the revision text while
// the number stays 0.
TEST_F(SettingsTest, RevisionFromTheVersionText) {
  struct Case {
    const char* version;
    int32_t revision;
    std::string line;
  } cases[] = {
      {"development build", 0, "main revision is development build"},
      {"1.2.3.4", 0, "invalid VERSION_STRING: 1.2.3.4"},
      {"2.0", 0, "invalid VERSION_STRING: 2.0"},
      {"2.0.123", 123, "main revision is 123"},
  };
  for (const Case& c : cases) {
    qm::runtime::GetLaunchState() = qm::runtime::LaunchState();
    qm::runtime::ReadSettingsWithVersion(c.version);
    EXPECT_EQ(qm::runtime::GetLaunchState().revision, c.revision) << c.version;
    // The log keeps growing across cases, so each case only checks that its own line is present.
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
  }
}

// WriteSetting alone fails on the read-only file. The write made by ReadSettings clears the flag
// and succeeds, replacing status=quit with start and logging no failure.
TEST_F(SettingsTest, ReadOnlyFileIsWrittenOnTheSecondAttempt) {
  WriteFile(Ini(), "[Global]\r\nstatus=quit\r\n");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(Ini().c_str(), true));
  EXPECT_FALSE(WriteSetting("status", "x"));
  qm::runtime::ReadSettings();
  EXPECT_EQ(ReadFile(Ini()), "[Global]\r\nstatus=start\r\n");
  EXPECT_FALSE(qm::platform::IsReadOnlySystemPath(Ini().c_str()));
  EXPECT_EQ(Log().find("failed to WritePrivateProfileStringA()"), std::string::npos);
}

TEST_F(SettingsTest, LinkedSettingsFileIsWrittenAtItsTargetAndTheLinkStays) {
  // The file kept elsewhere (a shared configuration folder), reached through
  // a link, a relative link, a chain of two links, or a link whose target
  // does not exist yet.
  struct Case {
    const char* name;
    std::string link_to;      // what setting.ini points at
    std::string second_link;  // with a chain: conf/hop points here
    bool target_exists;
  } cases[] = {
      {"absolute", dir_ / "conf/real.ini", "", true},
      {"relative", "conf/real.ini", "", true},
      {"chain", "conf/hop", "real.ini", true},
      {"dangling", dir_ / "conf/real.ini", "", false},
  };
  for (const Case& c : cases) {
    // Each case starts clean; fs::remove on setting.ini deletes the link itself, not its target.
    fs::remove_all(dir_ / "conf");
    fs::remove(Ini());
    fs::create_directories(dir_ / "conf");
    if (c.target_exists) WriteFile(dir_ / "conf/real.ini", "[Global]\nIsInInner=1\n");
    // In the chain, conf/hop points at real.ini relative to conf, and setting.ini points at
    // conf/hop relative to the temporary root.
    if (!c.second_link.empty()) fs::create_symlink(c.second_link, dir_ / "conf/hop");
    fs::create_symlink(c.link_to, Ini());
    qm::runtime::GetLaunchState() = qm::runtime::LaunchState();
    qm::runtime::ReadSettings();  // writes "status" through the settings writer
    qm::runtime::WriteQuitMarker();
    // The link must stay a link with its original target text while the write lands in real.ini,
    // which stays a regular file. A dangling link gets a new target file in CRLF form, as when
    // there is no file at all.
    EXPECT_TRUE(fs::is_symlink(Ini())) << c.name;
    EXPECT_EQ(fs::read_symlink(Ini()).string(), c.link_to) << c.name;
    std::string want = c.target_exists ? "[Global]\nIsInInner=1\nstatus=quit\n" : "[Global]\r\nstatus=quit\r\n";
    EXPECT_EQ(ReadFile(dir_ / "conf/real.ini"), want) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "conf/real.ini"))) << c.name;
    // No temporary file is left in either folder.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().string().find(".qmtmp"), std::string::npos) << c.name << " " << e.path();
    for (const auto& e : fs::directory_iterator(dir_ / "conf"))
      EXPECT_EQ(e.path().string().find(".qmtmp"), std::string::npos) << c.name << " " << e.path();
  }
}

// A folder in place of setting.ini makes both write attempts fail, and the failure is logged with
// the number 13.
TEST_F(SettingsTest, WriteThatFailsTwiceIsLogged) {
  fs::create_directories(Ini());  // a folder where the file should be
  qm::runtime::WriteQuitMarker();
  EXPECT_NE(Log().find("failed to WritePrivateProfileStringA(): 13"), std::string::npos) << Log();
}

// Only EnableGpu=1 enables the GPU; 2, 0 and a non-number disable it. The answer is cached once
// read, and clearing g_gpu_setting_read forces a new read. The launch-state switch forces disabled
// while it is set. Once the switch is cleared, the cached enabled answer comes back even though
// the file now says 0.
TEST_F(SettingsTest, GpuSettingIsReadOnceAndSwitchWins) {
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"1", false}, {"2", true}, {"0", true}, {"x", true}};
  for (const Case& c : cases) {
    WriteFile(Ini(), std::string("[Global]\nEnableGpu=") + c.value + "\n");
    qm::runtime::g_gpu_setting_read = false;
    EXPECT_EQ(qm::runtime::IsGpuDisabled(), c.disabled) << c.value;
  }
  WriteFile(Ini(), "[Global]\nEnableGpu=1\n");
  qm::runtime::g_gpu_setting_read = false;
  EXPECT_FALSE(qm::runtime::IsGpuDisabled());
  qm::runtime::GetLaunchState().gpu_disabled = true;  // the "disable-gpu" switch
  WriteFile(Ini(), "[Global]\nEnableGpu=0\n");
  EXPECT_TRUE(qm::runtime::IsGpuDisabled());
  qm::runtime::GetLaunchState().gpu_disabled = false;
  EXPECT_FALSE(qm::runtime::IsGpuDisabled());  // not read again
}

// Letters in [Drives] are read in either case. An absolute folder is stored without its trailing
// slash and used in both directions, while a relative folder is ignored and a line is logged.
TEST_F(SettingsTest, DriveTableComesFromTheSettings) {
  const std::string games = dir_ / "games";
  WriteFile(Ini(), "[Global]\r\nIsInInner=0\r\n[Drives]\r\nD=" + games + "/\r\ne=relative/folder\r\n");
  const std::string e_before = qm::platform::DriveFolder('E');
  qm::runtime::ReadSettings();
  EXPECT_EQ(qm::platform::DriveFolder('D'), games);
  EXPECT_EQ(qm::platform::ToSystemPath("D:\\wq\\a.txt"), games + "/wq/a.txt");
  EXPECT_EQ(qm::platform::FromSystemPath(games + "/wq"), "D:\\wq");
  EXPECT_EQ(qm::platform::DriveFolder('E'), e_before);  // not an absolute folder
  EXPECT_NE(Log().find("drive E: setting ignored"), std::string::npos) << Log();
  // This fixture's TearDown does not clear the drive table, so the test removes its own overrides.
  qm::platform::SetDriveFolder('D', "");

  // The drive that holds the launcher keeps its folder.
  qm::platform::SetDriveFolder('P', dir_.path());
  qm::runtime::GetAppFolders().InitFromExecutablePath("P:\\out\\Release\\Quillmarsh.exe");
  WriteFile(Ini(), "[Drives]\r\nP=/elsewhere\r\n");
  qm::runtime::ReadSettings();
  EXPECT_EQ(qm::platform::DriveFolder('P'), dir_.path());
  EXPECT_EQ(ReadFile(Ini()), "[Drives]\r\nP=/elsewhere\r\n[Global]\r\nstatus=start\r\n");
  qm::platform::SetDriveFolder('P', "");
}

// Missing files or keys give the default, and the size argument counts the terminator, so 3 gives
// "df". Section and key names match ignoring case: writing s/K replaces k and takes the new key
// spelling, while [S] keeps its own. Integers may be hex (0x1F gives 31), and a present non-number
// gives 0 rather than the default. A null value deletes the key, and a missing folder makes the
// write fail.
TEST_F(SettingsTest, ProfileRoundTrips) {
  const std::string path = dir_ / "p.ini";
  EXPECT_EQ(qm::runtime::ProfileGetInt("S", "k", 7, path), 7);
  EXPECT_EQ(qm::runtime::ProfileGetString("S", "k", "dflt", path, 3), "df");
  EXPECT_TRUE(qm::runtime::ProfileWriteString("S", "k", "v1", path));
  EXPECT_TRUE(qm::runtime::ProfileWriteString("T", "n", "-12", path));
  EXPECT_TRUE(qm::runtime::ProfileWriteString("s", "K", "v2", path));
  EXPECT_TRUE(qm::runtime::ProfileWriteString("S", "other", "0x1F", path));
  EXPECT_EQ(ReadFile(dir_ / "p.ini"), "[S]\r\nK=v2\r\nother=0x1F\r\n[T]\r\nn=-12\r\n");
  EXPECT_EQ(qm::runtime::ProfileGetString("S", "K", "", path, 260), "v2");
  EXPECT_EQ(qm::runtime::ProfileGetInt("t", "N", 0, path), -12);
  EXPECT_EQ(qm::runtime::ProfileGetInt("S", "other", 0, path), 31);
  EXPECT_EQ(qm::runtime::ProfileGetInt("S", "k", 5, path), 0);
  EXPECT_TRUE(qm::runtime::ProfileWriteString("S", "k", nullptr, path));
  EXPECT_EQ(qm::runtime::ProfileGetString("S", "k", "gone", path, 260), "gone");
  EXPECT_FALSE(qm::runtime::ProfileWriteString("S", "k", "v", dir_ / "no/such/p.ini"));
}

}  // namespace
