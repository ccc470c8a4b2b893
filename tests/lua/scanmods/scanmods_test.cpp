// The scan module on the gather worker of the real launcher, offscreen. The
// test writes what a player's machine holds: registry store values (an
// install key, an uninstall entry, a key left behind by an uninstall, a key
// naming a folder that moved away), desktop entries on the desktop and in
// the start menu, and game folders with GBK-held names on drive D:. A page
// runs the Lua suite tests/lua/scanmods/scan.lua and writes its answer to the
// cache.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "unit/common/launcher_suites.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const fs::path& p, const std::string& text, bool program = false) {
  fs::create_directories(p.parent_path());
  if (program) {
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);  // an executable image
    return;
  }
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

void Shortcut(const fs::path& p, const fs::path& target) {
  Write(p, "[Desktop Entry]\nType=Application\nName=" + p.stem().string() + "\nExec=\"" + target.string() +
               "\"\nTerminal=false\n");
}

TEST(ScanModule, FindsGamesThroughRegistryShortcutsAndFolders) {
  LauncherRoot root;
  fs::path res, source = qm::test::SourceDir();
  std::string skip = qm::test::MakeResourceFolder(root, &res);
  if (!skip.empty()) GTEST_SKIP() << skip;

  fs::path top = root.root();
  fs::copy(source / "tests/lua/scanmods/fixture", res, fs::copy_options::recursive);
  qm::test::CopySuiteRunner(res / "tests/runner.lua", false);
  fs::copy_file(source / "tests/lua/scanmods/scan.lua", res / "tests/scan.lua");

  fs::path d = top / "drives/d";
  fs::path moved = d / "Moved/松烟旧梦", half = d / "Half/松烟旧梦";
  for (const fs::path& zq : {moved, half}) {
    Write(zq / "program/bin/Release/QuorvRunner.exe", "", true);
    Write(zq / "Launcher.exe", "", true);
  }
  Write(moved / "version.txt", "24-01-31-10-00\r\n");
  Write(d / "碧城遗卷/program/bin/Release/VjClient.exe", "", true);
  Write(d / "Frost/frostline.exe", "", true);
  Write(d / "Frost/data/pack0.dat", "data");
  Write(d / "Frost/data/fake.exe", "not a program");
  fs::create_directories(d / "兰亭");  // its key outlived the uninstall
  Write(d / "墨谷/ink.exe", "", true);

  fs::path desktop = top / "home/Desktop", menu = top / "data/applications";
  Shortcut(desktop / "新松烟旧梦.desktop", moved / "Launcher.exe");
  Shortcut(menu / "松烟旧梦/松烟旧梦.desktop", half / "Launcher.exe");
  Shortcut(desktop / "墨谷 Online.desktop", d / "墨谷/ink.exe");
  Write(desktop / "Cloud Ferry.url", "[InternetShortcut]\nURL=steam://rungameid/1\n");
  Write(desktop / "notes.txt", "not a shortcut");

  Write(top / "data/quillmarsh/registry/machine.reg",
        "[SOFTWARE\\Harrowin\\Cobbleway\\zq]\n\"Install_Dir\"=sz:\"D:\\\\Old\\\\松烟旧梦\"\n"
        "[SOFTWARE\\Harrowin\\Cobbleway\\gxvj]\n\"Install_Dir\"=sz:\"d:\\\\碧城遗卷\"\n"
        "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Frostline]\n"
        "\"UninstallString\"=sz:\"D:\\\\Frost\\\\uninst.exe\"\n"
        "[SOFTWARE\\Meadowlark\\Lanting]\n\"InstallPath\"=sz:\"D:\\\\兰亭\"\n"
        "[SOFTWARE\\Test\\WrongTail]\n\"UninstallString\"=sz:\"D:\\\\Frost\\\\remove.exe\"\n");

  pid_t pid = qm::test::StartTestPage(root, res, "scanmods_test.html");
  ASSERT_GT(pid, 0);
  std::string file = root.cache() + "scanmods_result.txt";
  bool done = qm::test::WaitForAnswer(file, 240s);
  qm::test::StopLauncher(root, pid);
  ASSERT_TRUE(done) << "no result from the page\n" << root.Log() << root.Err();
  EXPECT_EQ(LauncherRoot::Read(file), "OK");
  // The moved copy's desktop entry is gone; the other copy's start-menu entry
  // and the unrelated files stay.
  EXPECT_FALSE(fs::exists(desktop / "新松烟旧梦.desktop"));
  EXPECT_TRUE(fs::exists(menu / "松烟旧梦/松烟旧梦.desktop"));
  EXPECT_TRUE(fs::exists(desktop / "墨谷 Online.desktop"));
  EXPECT_TRUE(fs::exists(moved / "Launcher.exe"));
}

}  // namespace
