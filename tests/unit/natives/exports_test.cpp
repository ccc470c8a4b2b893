// The exports as the scripts call them: GBK texts, drive paths, log and
// gather lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>

#include "natives/channel_file.h"
#include "natives/exports_files.h"
#include "natives/exports_processes.h"
#include "natives/exports_system.h"
#include "natives/spawn.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "platform/readonly.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/md5.h"
#include "unit/common/bounded_call.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::Exists;
using qm::test::IsLink;
using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WaitFor;
using qm::test::WriteFile;

namespace {

// Guards g_gather, which RecordGather appends to from whatever thread posts a gather line.
std::mutex g_gather_mutex;
std::string g_gather;

// Gather poster installed by the fixture: it appends each script as one line and always reports
// success.
bool RecordGather(const char* script) {
  std::lock_guard<std::mutex> lock(g_gather_mutex);
  g_gather += script;
  g_gather += "\n";
  return true;
}

// Turns a 16-byte digest into 32 lowercase hex characters, high nibble first.
std::string Hex(const uint8_t* d) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s.push_back(x[d[i] >> 4]);
    s.push_back(x[d[i] & 15]);
  }
  return s;
}

// Zombie children of this process (a zombie keeps its /proc entry).
int ZombieChildren() {
  // The scan limit is SIZE_MAX, so every process is checked; a process counts only when its parent
  // is this test and its state is 'Z'.
  int count = 0;
  qm::platform::ForEachProcess(SIZE_MAX, [&](pid_t pid) {
    qm::platform::ProcessStat stat;
    if (qm::platform::ReadProcessStat(pid, stat) && stat.parent == getpid() && stat.state == 'Z') ++count;
    return true;
  });
  return count;
}

// Gives each test its own temporary tree: drive letters, home, program and cache folders, a log
// file, captured gather lines, and a record file for the fake tool.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drive paths resolve under d_/drives, so "C:\\..." lands in d_/drives/c and never on the real
    // disk.
    setenv("QM_DRIVE_ROOT", (d_ / "drives").c_str(), 1);
    // HOME is saved here and restored in TearDown; XDG_DATA_HOME also sends the trash into the
    // temporary home.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (d_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (d_ / "home/.local/share").c_str(), 1);
    std::filesystem::create_directories(d_ / "home");
    std::filesystem::create_directories(d_ / "drives/c");
    std::filesystem::create_directories(d_ / "root/out/Release/cache");
    qm_log_pause();
    // Points the program folder at root/out/Release, so CacheFolder is root/out/Release/cache,
    // where Log() finds qm_0.log.
    qm::runtime::GetAppFolders().InitFromExecutablePath(qm::platform::FromSystemPath(d_ / "root/out/Release") +
                                                        "\\Quillmarsh.exe");
    // The log file must open, because most tests check lines that exports write there.
    ASSERT_EQ(qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder()), 1);
    qm::runtime::SetGatherPoster(&RecordGather);
    log_ = d_ / "calls.jsonl";
    // Each run of the fake tool appends one JSON line with its argv and cwd to calls.jsonl.
    setenv("QM_FAKE_LOG", log_.c_str(), 1);
  }
  // Undoes everything SetUp changed, plus the document opener that some tests set.
  void TearDown() override {
    qm_log_pause();
    qm::runtime::SetGatherPoster(nullptr);
    SetDocumentOpener("");
    unsetenv("QM_FAKE_LOG");
    unsetenv("QM_DRIVE_ROOT");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", old_home_.c_str(), 1);
  }
  // Reads the whole log every time, so a find matches any line written since SetUp.
  std::string Log() { return ReadFile(d_ / "root/out/Release/cache/qm_0.log"); }
  // Returns the gather lines since the last call and clears them, so each check sees only the
  // calls that came after the previous one.
  std::string Gather() {
    std::lock_guard<std::mutex> lock(g_gather_mutex);
    std::string g = g_gather;
    g_gather.clear();
    return g;
  }
  // The fake tool at "C:\<rel>" (rel with backslashes).
  std::string PlaceTool(const std::string& rel) {
    // Copies the fake tool to the system path of C:\\rel and makes it executable, so exports can
    // start it by its drive path.
    std::string sys = qm::platform::ToSystemPath("C:\\" + rel);
    std::filesystem::create_directories(std::filesystem::path(sys).parent_path());
    std::filesystem::copy_file(QM_FAKE_TOOL, sys, std::filesystem::copy_options::overwrite_existing);
    chmod(sys.c_str(), 0755);
    return sys;
  }
  // Parses only complete lines; a tool still writing leaves a last line without a newline, which
  // waits for a later read.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::string text = ReadFile(log_);
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;  // a line being written
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  // Per-test root that holds drives, home, program folder and calls.jsonl.
  TempDir d_;
  std::string old_home_;
  std::string log_;
};

// On success each folder export copies the full path and sets len to its length without the
// terminator.
TEST_F(ExportsTest, FolderTextsFillTheBufferWithinItsLength) {
  char buf[1024];
  int32_t len = sizeof buf;
  ASSERT_EQ(qm_cache_folder("a\\b.txt", buf, &len), 0);
  EXPECT_EQ(std::string(buf), qm::runtime::GetAppFolders().CachePath("a\\b.txt"));
  EXPECT_EQ(len, static_cast<int32_t>(strlen(buf)));
  len = sizeof buf;
  ASSERT_EQ(qm_program_folder("", buf, &len), 0);
  EXPECT_EQ(std::string(buf), qm::runtime::GetAppFolders().ProgramFolder());
  len = sizeof buf;
  ASSERT_EQ(qm_resource_folder("ui\\x", buf, &len), 0);
  EXPECT_EQ(std::string(buf), qm::runtime::GetAppFolders().ResourcePath("ui\\x"));

  char small[8];
  memset(small, '#', sizeof small);
  // With len 5 the long cache path cannot fit. The export writes 4 characters and a NUL, sets len
  // to 4 and returns -1, leaving small[5] untouched.
  len = 5;
  EXPECT_EQ(qm_cache_folder("x", small, &len), -1);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(small[4], '\0');
  EXPECT_EQ(small[5], '#');
  // A null name or a null length pointer is refused with -1 and logged as an invalid parameter.
  EXPECT_EQ(qm_cache_folder(nullptr, buf, &len), -1);
  EXPECT_EQ(qm_program_folder("x", buf, nullptr), -1);
  EXPECT_NE(Log().find("]:qm_cache_folder parameter is invalid\n"), std::string::npos);
  EXPECT_NE(Log().find("]:qm_program_folder parameter is invalid\n"), std::string::npos);
}

TEST_F(ExportsTest, FolderCopyMoveAndRemoveOnDrivePaths) {
  WriteFile(qm::platform::ToSystemPath("C:\\src\\a.txt"), "A");
  WriteFile(qm::platform::ToSystemPath("C:\\outside\\keep.txt"), "keep");
  // src\\out is a link to a folder outside the tree being copied, moved and removed.
  ASSERT_EQ(
      symlink(qm::platform::ToSystemPath("C:\\outside").c_str(), qm::platform::ToSystemPath("C:\\src\\out").c_str()),
      0);
  std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\dest"));

  // The source folder is copied into the destination, so the result is dest\\src, with the link
  // copied as a link.
  ASSERT_EQ(qm_cpdir("C:\\src", "C:\\dest"), 0);
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\dest\\src\\a.txt")), "A");
  EXPECT_TRUE(IsLink(qm::platform::ToSystemPath("C:\\dest\\src\\out")));
  // Forward slashes are accepted, and the move renames dest\\src to moved.
  ASSERT_EQ(qm_mvdir("C:/dest/src", "C:\\moved"), 0);
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\moved\\a.txt")), "A");

  // Both slash forms, with and without the trailing one, name one folder.
  for (const char* form : {"C:/moved/", "C:\\moved"}) {
    std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\moved\\sub"));
    ASSERT_EQ(qm_rmdir(form), 0) << form;
    EXPECT_FALSE(Exists(qm::platform::ToSystemPath("C:\\moved"))) << form;
    // Copying again re-creates C:\\moved, so the next slash form has a folder with content to
    // remove.
    ASSERT_EQ(qm_cpdir("C:\\src", "C:\\moved"), 0);
  }
  // Removing copies of the link never touched the folder it points to.
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\outside\\keep.txt")), "keep");
  // A missing folder counts as removed and is not logged at all.
  EXPECT_EQ(qm_rmdir("C:\\no such folder\\"), 0);
  EXPECT_EQ(Log().find("SHFileOperationA"), std::string::npos);

  // A missing source is not treated that way: the copy returns 2 and logs that value.
  EXPECT_EQ(qm_cpdir("C:\\missing", "C:\\x"), 2);
  EXPECT_NE(Log().find("]:SHFileOperationA() returns 2\n"), std::string::npos);
  EXPECT_EQ(qm_cpdir(nullptr, "C:\\x"), -1);
  EXPECT_NE(Log().find("]:qm_cpdir parameter is invalid\n"), std::string::npos);
}

// All three destructive exports answer 5 for drive roots, a bare UNC prefix, the home folder, the
// temporary root that holds the drives, and a path that climbs back to a drive root with "..". The
// files below them stay.
TEST_F(ExportsTest, DestructiveExportsRefuseRootsHomeAndDrives) {
  WriteFile(d_ / "home/file.txt", "mine");
  WriteFile(qm::platform::ToSystemPath("C:\\games\\x.txt"), "x");
  std::string home_gbk = qm::platform::FromSystemPath(d_ / "home");
  for (const std::string& dir : {std::string("C:\\"), std::string("C:"), std::string("\\\\"), home_gbk,
                                 qm::platform::FromSystemPath(d_.path()), std::string("C:\\games\\..")}) {
    EXPECT_EQ(qm_rmdir(dir.c_str()), 5) << dir;
    EXPECT_EQ(qm_move_to_recycle_bin(dir.c_str()), 5) << dir;
    EXPECT_EQ(qm_mvdir(dir.c_str(), "C:\\elsewhere"), 5) << dir;
  }
  // Roots answer as the home folder does, whether or not their folder
  // exists (drive D: has never been used here).
  for (const char* root : {"/", "\\", "//", "C:\\", "C:/", "D:\\", "D:", "d:/"}) {
    EXPECT_EQ(qm_rmdir(root), 5) << root;
  }
  EXPECT_EQ(ReadFile(d_ / "home/file.txt"), "mine");
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\games\\x.txt")), "x");
  EXPECT_NE(Log().find("]:SHFileOperationA() returns 5\n"), std::string::npos);
  // Below them all is fair game.
  EXPECT_EQ(qm_rmdir("C:\\games"), 0);
  EXPECT_FALSE(Exists(qm::platform::ToSystemPath("C:\\games")));
}

// Removed files go to the trash under XDG_DATA_HOME, which SetUp placed inside the temporary home.
TEST_F(ExportsTest, RecycleBinAndReadOnly) {
  std::string file = qm::platform::ToSystemPath("C:\\docs\\old.txt");
  WriteFile(file, "old");
  ASSERT_EQ(qm_move_to_recycle_bin("C:\\docs\\old.txt"), 0);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile(d_ / "home/.local/share/Trash/files/old.txt"), "old");
  EXPECT_EQ(qm_move_to_recycle_bin(nullptr), -1);

  WriteFile(file, "again");
  // The read-only flag set here is what qm_remove_readonly must clear through the drive path.
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(file.c_str(), true));
  qm_remove_readonly("C:\\docs\\old.txt");
  EXPECT_FALSE(qm::platform::IsReadOnlySystemPath(file.c_str()));
  // A null path returns nothing but leaves its own log line.
  qm_remove_readonly(nullptr);
  EXPECT_NE(Log().find("]:qm_remove_readonly(), file is NULL\n"), std::string::npos);
}

TEST_F(ExportsTest, Digests) {
  uint8_t md[16] = {};
  WriteFile(qm::platform::ToSystemPath("C:\\abc.txt"), "abc");
  EXPECT_TRUE(qm_md5sum("C:\\abc.txt", md));
  EXPECT_EQ(Hex(md), "900150983cd24fb0d6963f7d28e17f72");
  WriteFile(qm::platform::ToSystemPath("C:\\empty.txt"), "");
  // An empty file reports false, yet the digest of empty input is still written to md.
  EXPECT_FALSE(qm_md5sum("C:\\empty.txt", md));
  EXPECT_EQ(Hex(md), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(qm_md5sum("C:\\missing.txt", md));
  // Files of several read pieces with a part-piece tail, one read in the
  // caller and one large enough to be read ahead on a helper thread, hash
  // like the same bytes in one buffer.
  for (size_t size : {size_t{3} << 20, size_t{17} << 20}) {
    SCOPED_TRACE(size);
    // The 4099 extra bytes leave a tail shorter than a read piece. Bytes that change with position
    // mean that a piece read out of order gives a different digest.
    std::string big(size + 4099, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
    WriteFile(qm::platform::ToSystemPath("C:\\big.bin"), big);
    EXPECT_TRUE(qm_md5sum("C:\\big.bin", md));
    EXPECT_EQ(Hex(md), qm::runtime::Md5Hex(big.data(), big.size()));
  }
  EXPECT_FALSE(qm_md5sum(nullptr, md));
  EXPECT_TRUE(qm_str_md5sum("abc", md));
  EXPECT_EQ(Hex(md), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length makes the embedded NUL part of the hashed input.
  EXPECT_TRUE(qm_str_md5sum2("a\0c", 3, md));
  EXPECT_EQ(Hex(md), "e8f0fb27685d3a22ae089e4bdd2fbd29");
  std::string before = Log();
  // An empty string is refused silently, while a zero length is refused and logged.
  EXPECT_FALSE(qm_str_md5sum("", md));
  EXPECT_EQ(Log(), before);
  EXPECT_FALSE(qm_str_md5sum2("abc", 0, md));
  EXPECT_NE(Log().find("]:qm_str_md5sum2 parameter is invalid\n"), std::string::npos);
  EXPECT_NE(Log().find("]:qm_md5sum parameter is invalid\n"), std::string::npos);
}

// Builds the archive with minizip: a GBK entry name with a backslash separator, an empty file, and
// a folder entry.
TEST_F(ExportsTest, UnzipWithGbkNamesAndGatherLines) {
  std::string zip_path = qm::platform::ToSystemPath("C:\\a.zip");
  zipFile zf = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const char* name : {"\xd6\xd0\xce\xc4\\f.txt", "empty.txt", "dir/"}) {
    zip_fileinfo zi{};
    ASSERT_EQ(zipOpenNewFileInZip64(zf, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0), ZIP_OK);
    if (std::string(name) == "\xd6\xd0\xce\xc4\\f.txt") zipWriteInFileInZip(zf, "gbk", 3);
    zipCloseFileInZip(zf);
  }
  zipClose(zf, nullptr);
  // A read-only file already in the way is replaced by the empty entry and stays a regular file.
  std::string old = qm::platform::ToSystemPath("C:\\out\\empty.txt");
  WriteFile(old, "old");
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(old.c_str(), true));

  ASSERT_EQ(qm_unzip("C:\\a.zip", "C:\\out\\"), 0);
  // The GBK name is written on disk as these UTF-8 bytes, and its backslash becomes a folder
  // level.
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\out\\") + "\xe4\xb8\xad\xe6\x96\x87/f.txt"), "gbk");
  EXPECT_TRUE(std::filesystem::is_regular_file(old));
  EXPECT_EQ(ReadFile(old), "");
  EXPECT_TRUE(std::filesystem::is_directory(qm::platform::ToSystemPath("C:\\out\\dir")));
  // A successful unzip posts no gather line.
  EXPECT_EQ(Gather(), "");

  WriteFile(qm::platform::ToSystemPath("C:\\bad.zip"), "not a zip");
  WriteFile(qm::platform::ToSystemPath("C:\\empty.zip"), "");
  // Each failure posts its own reason: an unreadable archive gives "zipformat", an empty or
  // missing one gives "nocontent", and a null path gives "parameter is invalid".
  EXPECT_EQ(qm_unzip("C:\\bad.zip", "C:\\out\\"), -1);
  EXPECT_NE(Gather().find("UnzipFail=zipformat"), std::string::npos);
  EXPECT_EQ(qm_unzip("C:\\empty.zip", "C:\\out\\"), -1);
  EXPECT_NE(Gather().find("UnzipFail=nocontent"), std::string::npos);
  EXPECT_EQ(qm_unzip("C:\\missing.zip", "C:\\out\\"), -1);
  EXPECT_NE(Gather().find("UnzipFail=nocontent"), std::string::npos);
  EXPECT_EQ(qm_unzip(nullptr, "C:\\out\\"), -1);
  EXPECT_NE(Gather().find("UnzipFail=parameter is invalid"), std::string::npos);

  // This entry name climbs two levels with "..\\". The whole archive fails with "badname", and
  // nothing is written above the target.
  zf = zipOpen64(qm::platform::ToSystemPath("C:\\evil.zip").c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo zi{};
  zipOpenNewFileInZip64(zf, "..\\..\\evil.txt", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
  zipWriteInFileInZip(zf, "x", 1);
  zipCloseFileInZip(zf);
  zipClose(zf, nullptr);
  EXPECT_EQ(qm_unzip("C:\\evil.zip", "C:\\out\\x\\"), -1);
  EXPECT_NE(Gather().find("UnzipFail=badname"), std::string::npos);
  EXPECT_FALSE(Exists(qm::platform::ToSystemPath("C:\\evil.txt")));
  EXPECT_FALSE(Exists(qm::platform::ToSystemPath("C:\\out\\evil.txt")));
}

// The file exports that read a file the scripts name, each given a FIFO:
// every one fails at once instead of waiting for a writer. qm_unzip is also
// given a real archive whose entry lands on a link into another folder.
TEST_F(ExportsTest, FileReadersRefuseFifosAndUnzipNeverFollowsLinks) {
  // A FIFO with no writer would block any reader that opens it, so each export must return from
  // ReturnsWithin and report failure.
  const std::string fifo = qm::platform::ToSystemPath("C:\\pipe");
  ASSERT_TRUE(qm::test::MakeFifo(fifo));
  struct Case {
    const char* what;
    std::function<bool()> fails;
  } cases[] = {
      {"qm_unzip archive", [] { return qm_unzip("C:\\pipe", "C:\\out\\") == -1; }},
      {"qm_md5sum",
       [] {
         uint8_t d[16];
         return !qm_md5sum("C:\\pipe", d);
       }},
      {"qm_check_bq_vjb_file", [] { return qm_check_bq_vjb_file("C:\\pipe") == 0; }},
      {"qm_get_binary_type",
       [] {
         int32_t type = 0;
         return !qm_get_binary_type("C:\\pipe", &type);
       }},
  };
  for (const Case& c : cases) {
    bool failed = false;
    EXPECT_TRUE(qm::test::ReturnsWithin([&] { failed = c.fails(); }, {fifo})) << c.what << " blocked";
    EXPECT_TRUE(failed) << c.what;
  }
  // The unzip case on the FIFO is reported as an archive with no content.
  EXPECT_NE(Gather().find("UnzipFail=nocontent"), std::string::npos);

  // A link in the target folder to a file elsewhere: the entry replaces the
  // link, the file it pointed to keeps its content. An archive that
  // declares more than the free space fails as a short write does.
  WriteFile(qm::platform::ToSystemPath("C:\\elsewhere\\victim.txt"), "precious");
  std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\target"));
  // target\\victim.txt is a link to a file outside the target folder.
  ASSERT_EQ(symlink(qm::platform::ToSystemPath("C:\\elsewhere\\victim.txt").c_str(),
                    qm::platform::ToSystemPath("C:\\target\\victim.txt").c_str()),
            0);
  WriteFile(d_ / "zipin/victim.txt", "from the archive");
  // Builds this archive with the zip command-line tool, which must be on PATH.
  std::string cmd =
      "cd '" + d_.path() + "/zipin' && zip -q '" + qm::platform::ToSystemPath("C:\\links.zip") + "' victim.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(qm_unzip("C:\\links.zip", "C:\\target\\"), 0);
  // The entry replaced the link itself, so the linked file keeps its text.
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\elsewhere\\victim.txt")), "precious");
  EXPECT_FALSE(IsLink(qm::platform::ToSystemPath("C:\\target\\victim.txt")));
  EXPECT_EQ(ReadFile(qm::platform::ToSystemPath("C:\\target\\victim.txt")), "from the archive");
}

TEST_F(ExportsTest, ShortcutsRoundTrip) {
  std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\Desktop"));
  const char* target = "C:\\Game \xd3\xce\xcf\xb7\\run.exe";  // 游戏
  const char* link = "C:\\Desktop\\\xd3\xce\xcf\xb7.lnk";
  // The arguments mix quotes, a percent sign, an escaped quote and a dollar sign, and all of them
  // must survive into the shortcut.
  ASSERT_EQ(qm_make_link(target, link, "-a \"b c\" 100% \"x\\\"y\" $HOME", "C:\\Game\\i.ico", "C:\\Game",
                         "\xd6\xd0\xce\xc4 desc"),
            0);
  // The ".lnk" name is written as a ".desktop" file of the same base name.
  std::string desktop = qm::platform::ToSystemPath("C:\\Desktop\\\xd3\xce\xcf\xb7.desktop");
  ASSERT_TRUE(Exists(desktop));
  std::string text = ReadFile(desktop);
  EXPECT_NE(text.find("Name=\xe6\xb8\xb8\xe6\x88\x8f\n"), std::string::npos) << text;
  // The expected Exec text re-quotes each argument: the percent sign is doubled, and the quote and
  // dollar escapes have their backslashes doubled as well.
  EXPECT_NE(text.find(" \"b c\" \"100%%\" \"x\\\\\"y\" \"\\\\$HOME\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Comment=\xe4\xb8\xad\xe6\x96\x87 desc\n"), std::string::npos) << text;

  char buf[1024];
  memset(buf, 0, sizeof buf);
  // The shortcut reads back as the target in drive form, and that form maps back to the same
  // system path.
  ASSERT_TRUE(qm_get_final_path(link, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), qm::platform::FromSystemPath(qm::platform::ToSystemPath(target)));
  EXPECT_EQ(qm::platform::ToSystemPath(buf), qm::platform::ToSystemPath(target));
  char small[6];
  memset(small, '#', sizeof small);
  // A size of 4 keeps 3 characters and a NUL, leaves byte 4 untouched, and still returns true.
  ASSERT_TRUE(qm_get_final_path(link, small, 4));
  EXPECT_EQ(small[3], '\0');
  EXPECT_EQ(small[4], '#');

  WriteFile(qm::platform::ToSystemPath("C:\\Desktop\\plain.lnk"), "not a shortcut");
  WriteFile(qm::platform::ToSystemPath("C:\\Desktop\\plain.desktop"), "not a shortcut");
  memset(buf, '#', sizeof buf);
  // A file that is not a shortcut gives false and leaves buf untouched.
  EXPECT_FALSE(qm_get_final_path("C:\\Desktop\\plain.lnk", buf, sizeof buf));
  EXPECT_EQ(buf[0], '#');
  // A zero size is refused and logged as an invalid parameter.
  EXPECT_FALSE(qm_get_final_path(link, buf, 0));
  EXPECT_EQ(qm_make_link(nullptr, link, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_NE(Log().find("]:qm_make_link parameter is invalid\n"), std::string::npos);
  EXPECT_NE(Log().find("]:qm_get_final_path parameter is invalid\n"), std::string::npos);
  // A folder that does not exist: the system's error as a COM result.
  EXPECT_EQ(qm_make_link(target, "C:\\Nowhere\\x.lnk", nullptr, nullptr, nullptr, nullptr),
            static_cast<int32_t>(0x80070002u));
}

TEST_F(ExportsTest, ChannelFiles) {
  std::string path = qm::platform::ToSystemPath("C:\\bq\\channel.vjb");
  std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\bq"));
  ASSERT_TRUE(WriteChannelFile(path, 4711));
  EXPECT_EQ(qm_check_bq_vjb_file("C:\\bq\\channel.vjb"), 4711);
  // An empty, null or missing path gives 0 without a "Failed Read" log line.
  EXPECT_EQ(qm_check_bq_vjb_file(""), 0);
  EXPECT_EQ(qm_check_bq_vjb_file(nullptr), 0);
  EXPECT_EQ(qm_check_bq_vjb_file("C:\\bq\\missing.vjb"), 0);
  EXPECT_EQ(Log().find("Failed Read"), std::string::npos);
  std::string text = ReadFile(path);
  // Flipping the low bit of one byte near the end must make the value fail its check, which gives
  // 0 and a log line.
  text[text.size() - 3] ^= 1;
  WriteFile(path, text);
  EXPECT_EQ(qm_check_bq_vjb_file("C:\\bq\\channel.vjb"), 0);
  EXPECT_NE(Log().find("]:!!!Failed Read C:\\bq\\channel.vjb file channel value.\n"), std::string::npos);
}

TEST_F(ExportsTest, CreateProcessWithAndWithoutWait) {
  std::string tool = PlaceTool("Game\\game.exe");
  ASSERT_EQ(
      qm_create_process("C:\\Game\\game.exe", "\"C:\\Game\\game.exe\" -x \"a b\" --fake-exit=5", "C:\\Game", 1, 1), 0);
  auto rec = Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["argv"], nlohmann::json({"C:\\Game\\game.exe", "-x", "a b", "--fake-exit=5"}));
  EXPECT_EQ(rec[0]["cwd"], qm::platform::ToSystemPath("C:\\Game"));

  // This call returns before the tool runs, so the test polls for the record; an empty command
  // line gives argv holding only the tool's system path.
  ASSERT_EQ(qm_create_process("C:\\Game\\game.exe", "", "", 0, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return Records().size() == 2; }));
  EXPECT_EQ(Records()[1]["argv"], nlohmann::json({tool}));
  // The child that was not waited for is still reaped in the background and leaves no zombie.
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));

  // A missing program returns 2.
  EXPECT_EQ(qm_create_process("C:\\Game\\missing.exe", nullptr, nullptr, 1, 1), 2);
  EXPECT_EQ(qm_create_process(nullptr, "x", nullptr, 1, 1), -1);
  EXPECT_NE(Log().find("]:qm_create_process parameter is invalid\n"), std::string::npos);
}

TEST_F(ExportsTest, ShellExecuteProgramsDocumentsAndAddresses) {
  std::string tool = PlaceTool("Game\\game.exe");
  // When the call waits and the last argument is 1, the tool's exit code 6 is the result.
  EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\game.exe", "--fake-exit=6 \"p q\"", nullptr, 1, 1, 1), 6);
  EXPECT_EQ(Records().back()["argv"], nlohmann::json({tool, "--fake-exit=6", "p q"}));
  // With the last argument 0 the result is 0, even though the tool exits 6.
  EXPECT_EQ(qm_shell_execute(nullptr, "C:\\Game\\game.exe", "--fake-exit=6", nullptr, 1, 1, 0), 0);
  // No wait: no exit code to give.
  EXPECT_EQ(qm_shell_execute("runas", "C:\\Game\\game.exe", "--fake-exit=6", nullptr, 1, 0, 1), -1);
  // The call that was not waited for still ran, making three records in all.
  ASSERT_TRUE(WaitFor([&] { return Records().size() == 3; }));

  std::string opener = PlaceTool("bin\\opener");
  SetDocumentOpener(opener);
  std::filesystem::create_directories(qm::platform::ToSystemPath("C:\\Game\\docs"));
  // A folder or an address is handed to the document opener unchanged, as its system path or as
  // the raw address with its space.
  EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\docs", nullptr, nullptr, 1, 1, 0), 0);
  EXPECT_EQ(Records().back()["argv"], nlohmann::json({opener, qm::platform::ToSystemPath("C:\\Game\\docs")}));
  EXPECT_EQ(qm_shell_execute("open", "https://example.invalid/a?b=c d", nullptr, nullptr, 1, 1, 0), 0);
  EXPECT_EQ(Records().back()["argv"], nlohmann::json({opener, "https://example.invalid/a?b=c d"}));
  // Not waited for: an opener that opened it is a success.
  EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\docs", nullptr, nullptr, 1, 0, 0), 0);
  // An opener that finds no program for a folder (a machine without a file
  // manager) says so on its output and by its exit code: the start failed
  // (no association), and what it said is one line of the log. A long
  // answer, written at once before the opener ends, still brings its last
  // line (the one that explains it) to the log.
  struct FailingOpener {
    const char* path;
    const char* noise;  // what the opener writes before the explaining line
    int exit_code;
  };
  // Each script writes noise to stderr, then the explaining line, and exits non-zero. The second
  // floods 3000 lines before the last one.
  const FailingOpener kFailing[] = {
      {"C:\\bin\\no-file-manager", "for i in 1 2 3; do echo \"$0: line $i: browser$i: not found\" >&2; done\n", 3},
      {"C:\\bin\\chatty-opener", "yes 'gio: noise from a helper' | head -n 3000 >&2\n", 4},
  };
  for (const FailingOpener& o : kFailing) {
    SCOPED_TRACE(o.path);
    std::string opener = qm::platform::ToSystemPath(o.path);
    WriteFile(opener, std::string("#!/bin/sh\n") + o.noise +
                          "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit " +
                          std::to_string(o.exit_code) + "\n");
    chmod(opener.c_str(), 0755);
    SetDocumentOpener(opener);
    // An opener that fails makes the result 31, and its exit code and its last stderr line form
    // one log line.
    EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\docs", nullptr, nullptr, 1, 0, 0), 31);
    EXPECT_NE(
        Log().find("(exit code " + std::to_string(o.exit_code) + "): xdg-open: no method available for opening '" +
                   qm::platform::ToSystemPath("C:\\Game\\docs") + "'\n"),
        std::string::npos)
        << Log().substr(Log().size() > 2000 ? Log().size() - 2000 : 0);
  }
  // The opener hands the folder to a handler that keeps the opener's output
  // and writes to it after the opener ended: it must not die of a closed
  // pipe.
  std::string handed = qm::platform::ToSystemPath("C:\\bin\\handing-opener");
  std::string go = qm::platform::ToSystemPath("C:\\Game\\handler.go");
  std::string alive = qm::platform::ToSystemPath("C:\\Game\\handler.alive");
  // The background handler polls for the go file up to 600 times at 0.05 s (about 30 s). It then
  // writes to the opener's stderr and stdout after the opener has exited, and creates the alive
  // file only if those writes did not kill it.
  WriteFile(handed, "#!/bin/sh\n(n=0; while [ ! -e '" + go +
                        "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
                        " echo 'handler: a late line' >&2; echo 'handler: another' ; echo yes > '" +
                        alive + "') &\nexit 0\n");
  chmod(handed.c_str(), 0755);
  SetDocumentOpener(handed);
  EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\docs", nullptr, nullptr, 1, 0, 0), 0);
  // The go file is created only after the call has returned, so the handler writes after the
  // opener ended.
  WriteFile(go, "");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(alive); }));
  SetDocumentOpener(opener);

  // A bare name is looked up in PATH.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The bin folder is put first in PATH so the bare name resolves to the fake tool, and the old
  // PATH is restored after that one call.
  setenv("PATH", (qm::platform::ToSystemPath("C:\\bin") + ":" + old_path).c_str(), 1);
  PlaceTool("bin\\tool-in-path.exe");
  EXPECT_EQ(qm_shell_execute("open", "tool-in-path.exe", "--fake-exit=9", nullptr, 1, 1, 1), 9);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(qm_shell_execute("open", "C:\\Game\\nothing.exe", nullptr, nullptr, 1, 1, 0), 2);
  // A program file that may not run fails; it is not handed to the opener.
  size_t calls = Records().size();
  // An "MZ" file without execute permission must fail on its own and must not fall through to the
  // opener; Records().size() stays the same.
  WriteFile(qm::platform::ToSystemPath("C:\\Game\\plain.exe"), "MZ");
  chmod(qm::platform::ToSystemPath("C:\\Game\\plain.exe").c_str(), 0644);
  EXPECT_NE(qm_shell_execute("open", "C:\\Game\\plain.exe", nullptr, nullptr, 1, 1, 0), 0);
  EXPECT_EQ(Records().size(), calls);
  EXPECT_NE(Log().find("]:ShellExecuteExA() returns 2\n"), std::string::npos);
  EXPECT_EQ(qm_shell_execute("open", nullptr, nullptr, nullptr, 1, 1, 0), -1);
  EXPECT_NE(Log().find("]:qm_shell_execute parameter is invalid\n"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));
}

TEST_F(ExportsTest, FindAndKillByPath) {
  std::string tool = PlaceTool("Game\\sleeper.exe");
  ASSERT_EQ(qm_create_process("C:\\Game\\sleeper.exe", "sleeper.exe --fake-sleep=60000", nullptr, 1, 0), 0);
  uint32_t pid = 0;
  // The sleeper starts without waiting, so the test polls until it shows up; a match writes its
  // pid.
  ASSERT_TRUE(WaitFor([&] { return qm_is_process_running("C:\\Game\\sleeper.exe", &pid, 1) == 1; }));
  EXPECT_GT(pid, 0u);
  // Matching ignores case in the drive path.
  EXPECT_EQ(qm_is_process_running("c:\\game\\SLEEPER.EXE", &pid, 0), 1);
  uint32_t untouched = 77;
  // When no process matches, the result is 0 and the pid argument keeps its value of 77.
  EXPECT_EQ(qm_is_process_running("C:\\Game\\other.exe", &untouched, 0), 0);
  EXPECT_EQ(untouched, 77u);
  // An empty path gives -2, which is kept apart from -1 for a null path.
  EXPECT_EQ(qm_is_process_running("", &pid, 0), -2);
  EXPECT_EQ(qm_is_process_running(nullptr, &pid, 0), -1);
  // Killing a path that is not running gives 0; killing the running sleeper gives 1.
  EXPECT_EQ(qm_kill_process("C:\\Game\\other.exe"), 0);
  EXPECT_EQ(qm_kill_process("C:\\Game\\sleeper.exe"), 1);
  // After the kill the process disappears, and it is reaped with no zombie left.
  EXPECT_TRUE(WaitFor([&] { return qm_is_process_running("C:\\Game\\sleeper.exe", &pid, 0) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));
  EXPECT_EQ(qm_kill_process(nullptr), -1);
  EXPECT_NE(Log().find("]:qm_kill_process parameter is invalid\n"), std::string::npos);
}

TEST_F(ExportsTest, SiblingLauncherCheck) {
  PlaceTool("Shelf\\GameShelfHost.exe");
  // The host file exists but is not running, so the check is false.
  EXPECT_FALSE(qm_CheckIsGameShelfHostExist());
  ASSERT_EQ(qm_create_process("C:\\Shelf\\GameShelfHost.exe", "x --fake-sleep=60000", nullptr, 1, 0), 0);
  EXPECT_TRUE(WaitFor([] { return qm_CheckIsGameShelfHostExist(); }));
  EXPECT_EQ(qm_kill_process("C:\\Shelf\\GameShelfHost.exe"), 1);
  EXPECT_TRUE(WaitFor([] { return !qm_CheckIsGameShelfHostExist(); }));
}

TEST_F(ExportsTest, PipesReadTheWholeOutputAndLeaveNoZombie) {
  std::string tool = PlaceTool("Game\\talk.exe");
  // The fake tool writes "hello," to stdout and "world" to stderr and exits 3.
  std::string cmd = "\"" + qm::platform::FromSystemPath(tool) + "\" --fake-out=hello, --fake-err=world --fake-exit=3";
  void* h = qm_popen(cmd.c_str());
  ASSERT_NE(h, nullptr);
  std::string out;
  char buf[4];
  int32_t n;
  while ((n = qm_pread(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // Both output streams come back through the one handle, stdout first.
  EXPECT_EQ(out, "hello,world");
  // The close returns 0 here even though the tool exited with 3.
  EXPECT_EQ(qm_pclose(h), 0);
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));
  // A missing program or a null command gives no handle, and reading from a null handle returns 0.
  EXPECT_EQ(qm_popen("C:\\Game\\missing.exe"), nullptr);
  EXPECT_EQ(qm_popen(nullptr), nullptr);
  EXPECT_EQ(qm_pread(nullptr, buf, 4), 0);

  // Closed early while the child still runs: it is reaped when it ends.
  h = qm_popen((cmd + " --fake-sleep=100").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qm_pclose(h), 0);
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));

  // Handles never handed out, or closed already: refused, never read or freed.
  EXPECT_EQ(qm_pclose(h), -1);
  EXPECT_EQ(qm_pread(h, buf, 4), 0);
  // A block shaped like a real handle is still refused, because only handles that qm_popen gave
  // out are accepted.
  int stranger[4] = {3, 1, 0, 0};  // shaped like a pipe: descriptor 3, process 1
  EXPECT_EQ(qm_pread(stranger, buf, 4), 0);
  EXPECT_EQ(qm_pclose(stranger), -1);
  EXPECT_EQ(qm_pclose(nullptr), -1);
}

TEST_F(ExportsTest, SilentCommandAndMemory) {
  std::string tool = PlaceTool("Game\\w.exe");
  std::string marker = qm::platform::ToSystemPath("C:\\Game\\marker.txt");
  std::string cmd = "\"" + qm::platform::FromSystemPath(tool) + "\" --fake-write=" + marker;
  // The call returns without waiting, so the test polls for the file the tool writes.
  qm_ExecCmdSilent(cmd.c_str());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(marker) == "written"; }));
  qm_ExecCmdSilent("chcp >> wcxchcptmp");  // no shell: nothing runs, nothing is written
  EXPECT_FALSE(Exists("wcxchcptmp"));

  uint32_t mem = 0, priv = 0;
  int32_t cpu = -11, gdi = -12;
  // The memory figures are filled in, while cpu and gdi keep their -11 and -12 values, which shows
  // this export does not write them.
  ASSERT_EQ(qm_get_process_info(&mem, &priv, &cpu, &gdi), 0);
  EXPECT_GT(mem, 0u);
  EXPECT_EQ(cpu, -11);
  EXPECT_EQ(gdi, -12);
  // A null cpu pointer is refused with -1 and logged, even though cpu is never written.
  EXPECT_EQ(qm_get_process_info(&mem, &priv, nullptr, &gdi), -1);
  EXPECT_NE(Log().find("]:qm_get_process_info parameter is invalid\n"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0 && ZombieChildren() == 0; }));
}

}  // namespace
