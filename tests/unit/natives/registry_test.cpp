/*
 * Tests the registry store kept as text hive files in one folder, machine.reg for the machine hive
 * and user.reg for the current user, chosen with SetFolder. Each fixture test makes a fresh
 * temporary folder in SetUp and points the store at it, then clears the setting and deletes the
 * folder in TearDown. The exports read and write through the store, while ParseHive and WriteHive
 * convert between hive text and a tree of keys whose names are looked up without regard to case.
 * PagingFilesFromSwaps builds a value from swap-table text, and SystemValue answers a value from
 * the system rather than from a hive.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "natives/exports_registry.h"
#include "natives/registry_store.h"
#include "platform/path.h"
#include "unit/common/temp_folder.h"

namespace fs = std::filesystem;
namespace reg = qm::natives::registry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qm::test::TempPath("qm_reg_XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    reg::SetFolder(dir_);
  }
  void TearDown() override {
    reg::SetFolder("");
    fs::remove_all(dir_);
  }
  void WriteMachineHive(const std::string& text) { std::ofstream(dir_ + "/machine.reg") << text; }
  std::string dir_;
};

// Comments start with ;, keys are bracketed paths and values are "name"=type:data; the Uninstall
// subkeys differ in case and one name is 32 characters long, for the listing test.
const char kMachineHive[] =
    "; test hive\n"
    "[SOFTWARE\\Maker\\Game]\n"
    "\"InstallPath\"=sz:\"D:\\\\Games\\\\Game\"\n"
    "\"Build\"=dword:0000012c\n"
    "\"Blob\"=hex(3):01,02,ff\n"
    "\"Chinese\"=sz:\"\xe4\xb8\xad\xe6\x96\x87\"\n"
    "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zeta]\n"
    "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Alpha]\n"
    "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\beta]\n"
    "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345]\n"
    "[SOFTWARE\\Empty]\n"
    "[SOFTWARE\\Few\\one]\n[SOFTWARE\\Few\\two]\n[SOFTWARE\\Few\\three]\n";

TEST_F(RegistryTest, QueryReturnsRawBytesAndTextsWithoutTerminator) {
  WriteMachineHive(kMachineHive);
  struct Case {
    const char* key;
    const char* name;
    std::string expect;
  } cases[] = {
      {"SOFTWARE\\Maker\\Game", "InstallPath", "D:\\Games\\Game"},
      {"software\\maker\\GAME", "installpath", "D:\\Games\\Game"},  // names ignore case
      {"SOFTWARE\\Maker\\Game", "Build", std::string("\x2c\x01\x00\x00", 4)},
      {"SOFTWARE\\Maker\\Game", "Blob", "\x01\x02\xff"},
      {"SOFTWARE\\Maker\\Game", "Chinese", "\xd6\xd0\xce\xc4"},  // GBK for the scripts
  };
  // Texts come back without a terminator and a dword as its four bytes lowest first, so 0x12c
  // gives 2c 01 00 00; len goes in as the buffer size and comes back as the count written.
  for (const auto& c : cases) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    uint32_t len = sizeof buf;
    ASSERT_TRUE(qm_reg_query_string(c.key, c.name, buf, &len)) << c.name;
    EXPECT_EQ(std::string(buf, len), c.expect) << c.name;
  }
}

TEST_F(RegistryTest, HiveEditedInPlaceIsReadAgain) {
  WriteMachineHive("[K]\n\"v\"=sz:\"one\"\n");
  // Each query reads the file again, so a rewrite of the same file is seen and a deleted file
  // leaves nothing to find.
  EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, "K", "v")->data, "one");
  WriteMachineHive("[K]\n\"v\"=sz:\"second\"\n");  // same file, rewritten in place
  EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, "K", "v")->data, "second");
  fs::remove(dir_ + "/machine.reg");
  EXPECT_FALSE(reg::QueryValue(reg::Hive::LocalMachine, "K", "v").has_value());
}

TEST_F(RegistryTest, QueryFailures) {
  WriteMachineHive(kMachineHive);
  char buf[4] = {'a', 'b', 'c', 'd'};
  uint32_t len = sizeof buf;
  EXPECT_FALSE(qm_reg_query_string("SOFTWARE\\Missing", "InstallPath", buf, &len));
  EXPECT_FALSE(qm_reg_query_string("SOFTWARE\\Maker\\Game", "Missing", buf, &len));
  EXPECT_FALSE(qm_reg_query_string(nullptr, "x", buf, &len));
  EXPECT_FALSE(qm_reg_query_string("SOFTWARE\\Maker\\Game", nullptr, buf, &len));
  // Too small: false, the size needed, the buffer untouched.
  EXPECT_FALSE(qm_reg_query_string("SOFTWARE\\Maker\\Game", "InstallPath", buf, &len));
  // The 13-character path did not fit the 4 bytes, so len became 13 and buf kept abcd.
  EXPECT_EQ(len, strlen("D:\\Games\\Game"));
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(RegistryTest, ListKeysSortedSkippingLongNames) {
  WriteMachineHive(kMachineHive);
  char buf[4096];
  uint32_t len = sizeof buf;
  // Names are joined with | and sorted without regard to case, and the 32-character name is left
  // out.
  ASSERT_TRUE(qm_reg_list_key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", buf, &len));
  EXPECT_STREQ(buf, "Alpha|beta|zeta");
  // On success len keeps the size it came in with.
  EXPECT_EQ(len, sizeof buf);

  memset(buf, 'x', sizeof buf);
  ASSERT_TRUE(qm_reg_list_key("SOFTWARE\\Empty", buf, &len));
  EXPECT_STREQ(buf, "");

  // Only what fits, in order, still true.
  len = 12;
  // Sorted order is one, three, two: one|three needs 10 bytes with its terminator, and adding |two
  // would need 14, over the 12 allowed.
  ASSERT_TRUE(qm_reg_list_key("SOFTWARE\\Few", buf, &len));
  EXPECT_STREQ(buf, "one|three");

  memset(buf, 'x', sizeof buf);
  len = sizeof buf;
  EXPECT_FALSE(qm_reg_list_key("SOFTWARE\\Nope", buf, &len));
  // A missing key writes nothing into the buffer.
  EXPECT_EQ(buf[0], 'x');
  EXPECT_FALSE(qm_reg_list_key(nullptr, buf, &len));
}

TEST_F(RegistryTest, WriteOnlyIntoExistingUserKey) {
  // The write never creates keys: with none there it fails, and the user hive gets no Software
  // key.
  EXPECT_FALSE(qm_reg_write_curuser_value("Software\\Maker\\Overlay", "Off", 1));
  EXPECT_FALSE(reg::ListSubkeys(reg::Hive::CurrentUser, "Software").has_value());

  ASSERT_TRUE(reg::CreateKey(reg::Hive::CurrentUser, "Software\\Maker\\Overlay"));
  // The key path and, on reading back, the value name match without regard to case; the number is
  // stored as binary, lowest byte first.
  ASSERT_TRUE(qm_reg_write_curuser_value("software\\maker\\overlay", "Off", 0x01020304));
  auto v = reg::QueryValue(reg::Hive::CurrentUser, "Software\\Maker\\Overlay", "off");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, uint32_t(reg::kBinary));
  EXPECT_EQ(v->data, std::string("\x04\x03\x02\x01", 4));
  EXPECT_FALSE(qm_reg_write_curuser_value(nullptr, "Off", 1));
  // The machine hive is never touched by the write.
  EXPECT_FALSE(fs::exists(dir_ + "/machine.reg"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(reg::CreateKey(reg::Hive::CurrentUser, "Software\\Load"));
  // Two forked processes and four threads each write 25 distinct values, so 150 must be in the
  // file at the end; a lost update would show as fewer.
  constexpr int kThreads = 4, kProcesses = 2, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok &= qm_reg_write_curuser_value("Software\\Load", ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str(),
                                         uint32_t(i));
      // _exit ends the forked child without running the test framework's exit handlers.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        std::string name(1, 't');
        name.append(std::to_string(t)).append(1, '_').append(std::to_string(i));
        if (!qm_reg_write_curuser_value("Software\\Load", name.c_str(), uint32_t(i))) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);
  std::ifstream in(dir_ + "/user.reg");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  reg::Key root = reg::ParseHive(text);
  // The parsed tree is looked up here by lower-case names.
  const auto& load = root.subkeys.at("software").subkeys.at("load");
  EXPECT_EQ(load.values.size(), size_t((kThreads + kProcesses) * kEach));
}

TEST(RegistryFormat, RoundTripKeepsTrickyTexts) {
  reg::Key root;
  reg::Key& k = root.subkeys["A"];
  k.name = "A";
  k.values["quote\"and\\slash"] = {reg::kString, "line1\nline2 \"q\" \\ end"};
  k.values["multi"] = {reg::kMultiString, std::string("a\0b\0\0", 5)};
  k.values["num"] = {reg::kDword, std::string("\x01\x00\x00\x80", 4)};
  // Writing the parsed tree again must give the same text, so quotes, backslashes, newlines,
  // embedded zeros and the top bit of a dword all survive the format.
  reg::Key back = reg::ParseHive(reg::WriteHive(root));
  EXPECT_EQ(reg::WriteHive(back), reg::WriteHive(root));
  // Lookups ignore case: a and QUOTE... find the entries written as A and quote....
  EXPECT_EQ(back.subkeys.at("a").values.at("QUOTE\"AND\\SLASH").data, "line1\nline2 \"q\" \\ end");
  EXPECT_EQ(back.subkeys.at("a").values.at("multi").data, std::string("a\0b\0\0", 5));
}

TEST(RegistryFormat, DamagedLinesAreSkipped) {
  reg::Key root = reg::ParseHive(
      "\"orphan\"=sz:\"x\"\n[K]\n\"bad\"=dword:xyz\n\"open\"=sz:\"never closed\n"
      "\"odd\"=hex(3):0\n\"ok\"=sz:\"fine\"\n[\n[]\n");
  // Only key K and its value ok survive: the value before any key, the bad dword, the unclosed
  // text, the odd hex digit and both broken key lines are dropped.
  ASSERT_EQ(root.subkeys.size(), 1u);
  const auto& k = root.subkeys.at("k");
  ASSERT_EQ(k.values.size(), 1u);
  EXPECT_EQ(k.values.at("ok").data, "fine");
}

// The stand-in's paging files are its swap areas: one entry per area, on
// the drive whose folder holds it (else the first drive there is), min =
// max = its size in MB rounded up.
TEST(RegistrySystemValues, PagingFilesFromSwaps) {
  std::string tmpl = qm::test::TempPath("qm_swaps_XXXXXX");
  std::string drive = mkdtemp(tmpl.data());
  // Every drive letter points at a folder that does not exist, so no drive can hold an area yet.
  for (char c = 'a'; c <= 'z'; ++c) qm::platform::SetDriveFolder(c, drive + "/missing");
  // No drive: no place for an area that is not inside one.
  EXPECT_EQ(reg::PagingFilesFromSwaps("head\n/swapfile file 1024 0 -2\n"), std::nullopt);
  // E is now the only drive whose folder exists.
  qm::platform::SetDriveFolder('e', drive);
  const char kHead[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  struct Row {
    std::string text;
    std::optional<std::string> want;
  } rows[] = {
      {kHead, std::nullopt},
      {"", std::nullopt},
      {std::string(kHead) + "/swapfile                               file\t\t2097148\t\t0\t\t-2\n",
       std::string("E:\\swapfile 2048 2048")},
      {std::string(kHead) + "/dev/sda2 partition 1048576 10 -2\n" + drive + "/page\\040file.sys file 4194304 0 -3\n",
       std::string("E:\\dev\\sda2 1024 1024\0E:\\page file.sys 4096 4096", 48)},
      // Lines without a path or a size are not areas.
      {std::string(kHead) + "swapfile file 100 0 -2\n/x file 12a 0 -2\n/y file\n", std::nullopt},
      {std::string(kHead) + "/y file 99999999999999999999 0 -2\n/z file 512 0 -2", std::string("E:\\z 1 1")},
  };
  // Sizes are divided by 1024 and rounded up: 2097148 gives 2048, 1048576 gives 1024, 4194304
  // gives 4096 and 512 gives 1. Areas are joined by a zero byte, \040 in a path reads as a space,
  // an overflowing size drops its line, and a last line without a newline is still read.
  for (const auto& r : rows) EXPECT_EQ(reg::PagingFilesFromSwaps(r.text), r.want) << r.text;
  // A swap file outside the drives goes to the drive on its file system,
  // not to the first drive there is.
  std::string other_tmpl = qm::test::TempPath("qm_swapfile_XXXXXX");
  std::string other = mkdtemp(other_tmpl.data());
  std::ofstream(other + "/swap") << "x";
  // D points at /proc, another file system, so the file must go to E, whose file system it shares,
  // with its slashes turned into backslashes.
  qm::platform::SetDriveFolder('d', "/proc");
  EXPECT_EQ(reg::PagingFilesFromSwaps(std::string(kHead) + other + "/swap file 2048 0 -2\n"),
            "E:" + std::string(other).replace(0, 1, "\\").replace(4, 1, "\\") + "\\swap 2 2");
  fs::remove_all(other);
  // Clears every drive setting and removes the folder so later tests see no drives.
  for (char c = 'a'; c <= 'z'; ++c) qm::platform::SetDriveFolder(c, "");
  fs::remove_all(drive);
  // Only the paging-file value of the memory key is answered by the system.
  EXPECT_FALSE(reg::SystemValue(
      reg::Hive::CurrentUser, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "PagingFiles"));
  // Another value name under the same key gets no answer either, as does the same key asked in the
  // user hive.
  EXPECT_FALSE(reg::SystemValue(reg::Hive::LocalMachine,
                                "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "Other"));
}

}  // namespace
