/*
 * Drives the patch-package applier end to end on a scratch game folder and checks three things:
 * the files it leaves, the (code, message) results it reports and its progress pairs. PackageTest
 * gives each test a fresh TempDir with an empty "game/" folder. Apply writes a PackageBuilder's
 * bytes to pkg.bin and runs ApplyPatchPackage with the Reports callbacks, so every test builds a
 * package, applies it and then inspects the disk and the Reports. In the tests that expect
 * success, checksum records come before the file records. Codes 9 and 10 are the per-record notes
 * and the final success; the other codes the tests expect are failures.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "package_util.h"
#include "patching/exports_patching.h"
#include "patching/patch_package.h"

using namespace qmtest;

namespace {

// Used in checksum entries on the side where the file has no content: the before digest of an add
// and the after digest of a delete. EmptyPackageAndEmptyFiles keeps it apart from the digest of
// empty content.
const Md5Digest kZero{};

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // target_ ends in a slash, so T() can append names by plain concatenation.
    target_ = dir_ / "game/";
    mkdir(target_.c_str(), 0755);
  }
  std::string T(const std::string& name) const { return target_ + name; }

  // Each call overwrites pkg.bin, so a test may apply several packages in turn. r is passed as the
  // callback context, and opts default to an empty PatchOptions.
  bool Apply(const Bytes& package, Reports* r, const qm::patching::PatchOptions& opts = {}) {
    WriteFile(dir_ / "pkg.bin", package);
    return qm::patching::ApplyPatchPackage(target_.c_str(), (dir_ / "pkg.bin").c_str(), Reports::OnProgress,
                                           Reports::OnResult, r, opts);
  }

  TempDir dir_;
  std::string target_;
};

// Gives "f0", "f1" and so on for the numbered files of the kill test; the 16-byte buffer holds "f"
// plus any int.
std::string FileName(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "f%d", i);
  return buf;
}

// A byte-for-byte copy, so comparing it with a string literal shows the file contents in failure
// messages.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// One package holds every record kind, including folder adds and deletes, a delete of an absent
// file and an update whose file already has the new content; all of it is expected to apply with
// one overall success.
TEST_F(PackageTest, AppliesEveryKindOfRecord) {
  WriteFile(T("a.txt"), "old a");
  mkdir(T("sub").c_str(), 0755);
  Bytes old_b = MakeData(100000, 41);
  Bytes new_b = Mutate(old_b, 42);
  WriteFile(T("sub/b.bin"), old_b);
  WriteFile(T("del.txt"), "delete me");
  WriteFile(T("same.txt"), "already new");
  mkdir(T("old").c_str(), 0755);
  mkdir(T("old/inner").c_str(), 0755);
  mkdir(T("keep").c_str(), 0755);
  WriteFile(T("keep/file"), "x");

  // An update that copies from the old file: made by the reference encoder
  // when it is there, else by hand.
  Bytes b_delta;
  if (HaveTool("xdelta3")) {
    WriteFile(dir_ / "new_b", new_b);
    // -S none turns off secondary compression, -s names the old file as the source and -f lets the
    // output be overwritten.
    ASSERT_EQ(RunTool({"xdelta3", "-e", "-f", "-S", "none", "-s", T("sub/b.bin"), dir_ / "new_b", dir_ / "b.vcd"}), 0);
    b_delta = ReadBytes(dir_ / "b.vcd");
  } else {
    b_delta = FullDelta(new_b);
  }
  PackageBuilder p;
  // There are ten records after Checksums. same.txt's before digest does not match its file, but
  // the file already holds the after content, so its update is expected to be skipped and "never
  // used" never written. missing.txt and the folder records carry no checksum entry.
  p.Checksums({{"a.txt", Md5Of("old a"), Md5Of("new a")},
               {"sub/b.bin", Md5Of(old_b), Md5Of(new_b)},
               {"new/deep/c.txt", kZero, Md5Of("c")},
               {"del.txt", Md5Of("delete me"), kZero},
               {"same.txt", Md5Of("old same"), Md5Of("already new")}})
      .Update("a.txt", FullDelta("new a"))
      .Update("sub/b.bin", b_delta)
      .Add("new/deep/c.txt", FullDelta("c"))
      .Add("emptydir/")
      .Delete("old/")
      .Delete("del.txt")
      .Delete("missing.txt")
      .Update("same.txt", FullDelta("never used"))
      .Delete("old/inner/")
      .Delete("keep/");
  Reports r;
  ASSERT_TRUE(Apply(p.bytes(), &r));

  EXPECT_EQ(Text(ReadBytes(T("a.txt"))), "new a");
  EXPECT_TRUE(ReadBytes(T("sub/b.bin")) == new_b);
  EXPECT_EQ(Text(ReadBytes(T("new/deep/c.txt"))), "c");
  EXPECT_EQ(Text(ReadBytes(T("same.txt"))), "already new");
  EXPECT_TRUE(std::filesystem::is_directory(T("emptydir")));
  EXPECT_FALSE(Exists(T("del.txt")));
  EXPECT_FALSE(Exists(T("old")));       // inner first, then its parent
  EXPECT_TRUE(Exists(T("keep/file")));  // not empty: stays
  // No ".patched" working file may remain anywhere under the target after the apply.
  for (const auto& e : std::filesystem::recursive_directory_iterator(target_))
    EXPECT_EQ(e.path().string().find(".patched"), std::string::npos) << e.path();

  // Code 9 is the per-record note in GBK; its wording differs for update, add, folder add and
  // delete.
  EXPECT_TRUE(r.Has(9, Gbk("更新文件(a.txt)")));
  EXPECT_TRUE(r.Has(9, Gbk("新添文件: new/deep/c.txt")));
  EXPECT_TRUE(r.Has(9, Gbk("新添目录: emptydir/")));
  EXPECT_TRUE(r.Has(9, Gbk("删除文件(del.txt)")));
  EXPECT_EQ(r.results.back(), (std::pair<int, std::string>{10, Gbk("更新成功")}));
  // Exactly one failure report is expected even though the apply as a whole returns true.
  EXPECT_TRUE(r.Failures().size() == 1);
  // One progress call per record, in order, then 0.95 / 1.0.
  ASSERT_EQ(r.progress.size(), 12u);
  // Eleven records (the checksums plus ten) give eleven chained (start, end) pairs, and the
  // closing (0.95, 1.0) makes twelve. The first pair starts at 0, each later pair starts where the
  // one before ended, and the pair at index 10 ends at 1.0.
  EXPECT_EQ(r.progress.front().first, 0.0);
  for (size_t i = 1; i + 1 < r.progress.size(); ++i) EXPECT_EQ(r.progress[i].first, r.progress[i - 1].second);
  EXPECT_EQ(r.progress[10].second, 1.0);
  EXPECT_EQ(r.progress.back(), (std::pair<double, double>{0.95, 1.0}));
}

TEST_F(PackageTest, EmptyPackageAndEmptyFiles) {
  Reports r;
  // A package of zero bytes holds no records, yet it succeeds with only the success result and the
  // closing progress pair.
  ASSERT_TRUE(Apply({}, &r));
  EXPECT_EQ(r.results, (std::vector<std::pair<int, std::string>>{{10, Gbk("更新成功")}}));
  EXPECT_EQ(r.progress, (std::vector<std::pair<double, double>>{{0.95, 1.0}}));

  // A file of zero bytes has the digest of empty content, so it can be added,
  // updated and deleted under a checksum.
  WriteFile(T("e2"), "");
  WriteFile(T("e3"), "");
  PackageBuilder p;
  // e1 is added from an empty full delta, e2 grows from empty content and e3 is deleted. Wherever
  // the file exists but is empty, Md5Of("") is given, not kZero.
  p.Checksums({{"e1", kZero, Md5Of("")}, {"e2", Md5Of(""), Md5Of("full")}, {"e3", Md5Of(""), kZero}})
      .Add("e1", FullDelta(Bytes{}))
      .Update("e2", FullDelta("full"))
      .Delete("e3");
  Reports r2;
  // If the apply fails, the last result text is printed with the failure.
  ASSERT_TRUE(Apply(p.bytes(), &r2)) << r2.results.back().second;
  EXPECT_TRUE(Exists(T("e1")));
  EXPECT_TRUE(ReadBytes(T("e1")).empty());
  EXPECT_EQ(Text(ReadBytes(T("e2"))), "full");
  EXPECT_FALSE(Exists(T("e3")));
}

// Every malformed or mismatching package must fail, report at most one failure, never report
// success, and leave a.txt holding "old".
TEST_F(PackageTest, FailuresReportOnceAndLeaveFilesAlone) {
  struct Case {
    const char* name;
    std::function<Bytes()> package;
    int code;         // -1: false without any failure report
    std::string msg;  // "" : not checked
  };
  const std::string full_a = target_ + "a.txt";
  std::vector<Case> cases = {
      {"checksums after the update",
       [] {
         // The checksums come after the update, so the expected result is false with no failure
         // report at all.
         return PackageBuilder()
             .Update("a.txt", FullDelta("new"))
             .Checksums({{"a.txt", Md5Of("old"), Md5Of("new")}})
             .bytes();
       },
       -1, ""},
      {"add without checksum", [] { return PackageBuilder().Add("n.txt", FullDelta("n")).bytes(); }, -1, ""},
      {"wrong before digest",
       [] {
         return PackageBuilder()
             .Checksums({{"a.txt", Md5Of("other"), Md5Of("new")}})
             .Update("a.txt", FullDelta("new"))
             .bytes();
       },
       1, "文件(a.txt)更新前，校验错误"},
      {"wrong after digest on update",
       [] {
         return PackageBuilder()
             .Checksums({{"a.txt", Md5Of("old"), Md5Of("new")}})
             .Update("a.txt", FullDelta("bad"))
             .bytes();
       },
       2, "文件(a.txt)更新后，校验出错"},
      {"wrong after digest on add over an existing file",
       [] {
         // The result of an add over an existing file is still checked against its after digest; a
         // bad result must leave the existing "old" in place.
         return PackageBuilder().Checksums({{"a.txt", kZero, Md5Of("new")}}).Add("a.txt", FullDelta("bad")).bytes();
       },
       2, "文件(a.txt)更新后, 校验失败"},
      {"corrupt delta on add",
       [] {
         return PackageBuilder().Checksums({{"a.txt", kZero, Md5Of("new")}}).Add("a.txt", Bytes{1, 2, 3}).bytes();
       },
       7, "更新文件(a.txt)错误"},
      {"add that copies from a source",
       [] {
         // Indicator 1 declares a 2-byte source segment, and the window copies both bytes from it.
         // If the add used the existing "old" as its source, the output "ol" would pass the
         // digest, so the expected code 7 shows that it does not.
         VcdWin w;
         w.ind = 1;
         w.sslen = 2;
         w.Copy(2, 0);
         return PackageBuilder()
             .Checksums({{"a.txt", kZero, Md5Of("ol")}})
             .Add("a.txt", Cat({VcdHeader(), w.Encode()}))
             .bytes();
       },
       7, "更新文件(a.txt)错误"},
      {"delta cut inside a window",
       [] {
         // Dropping the last byte leaves the window incomplete. A decode that stopped with just
         // "ne" would pass this after digest, so code 7 shows the cut is caught in the decode
         // itself.
         Bytes d = FullDelta("new");
         d.pop_back();
         return PackageBuilder().Checksums({{"a.txt", Md5Of("old"), Md5Of("ne")}}).Update("a.txt", d).bytes();
       },
       7, "更新文件(a.txt)错误"},
      {"wrong digest before delete",
       [] {
         // The before digest does not match "old", so the delete stops with code 1 and the file
         // stays.
         return PackageBuilder().Checksums({{"a.txt", Md5Of("x"), kZero}}).Delete("a.txt").bytes();
       },
       1, "文件(a.txt)在更新前， 校验码错误"},
      {"unknown record", [] { return PackageBuilder().Record(7, PackageBuilder::NamePayload("a.txt")).bytes(); }, 8,
       "未知的补丁文件(a.txt)"},
      {"payload shorter than its length",
       [] {
         // Removing the last byte makes the record's payload shorter than its declared length.
         Bytes b = PackageBuilder().Delete("a.txt").bytes();
         b.pop_back();
         return b;
       },
       0, "读取文件失败: 0"},
      {"header cut",
       [] {
         return Bytes{1, 0, 0, 0, 5};
       },
       0, "读取文件失败: 0"},
      {"negative length", [] { return Bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}; }, 0, "读取文件失败: 0"},
      {"huge length", [] { return Bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2}; }, 0, "读取文件失败: 0"},
      {"name length zero",
       [] {
         // Cases whose message is "" expect code 0 but do not compare its text.
         return PackageBuilder().Record(1, {0, 0, 0, 0}).bytes();
       },
       0, ""},
      {"name too long", [] { return PackageBuilder().Delete(std::string(1024, 'n')).bytes(); }, 0, ""},
      {"name past its payload",
       [] {
         // The name length claims more bytes than the single byte that follows it.
         return PackageBuilder().Record(1, {9, 0, 0, 0, 'a'}).bytes();
       },
       0, ""},
      {"checksum entry past its payload",
       [] {
         // 31 zero bytes after the name leave the checksum entry short of its full size.
         Bytes b = PackageBuilder::NamePayload("a.txt", Bytes(31, 0));
         return PackageBuilder().Record(3, b).bytes();
       },
       0, ""},
  };
  // Each case starts from a rebuilt target holding only a.txt with "old", so one case cannot
  // affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target_);
    mkdir(target_.c_str(), 0755);
    WriteFile(T("a.txt"), "old");
    Reports r;
    EXPECT_FALSE(Apply(c.package(), &r));
    auto failures = r.Failures();
    // Success code 10 must never appear, not even next to a failure.
    EXPECT_EQ(r.Count(10), 0);
    if (c.code < 0) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].first, c.code);
      if (!c.msg.empty()) {
        EXPECT_EQ(failures[0].second, Gbk(c.msg));
      }
    }
    // The file is never replaced by content that failed its check, nor
    // truncated first.
    EXPECT_EQ(Text(ReadBytes(T("a.txt"))), "old");
  }
  // An add over a read-only file or a folder fails as the open would.
  WriteFile(T("a.txt"), "old");
  // Mode 0444 makes the existing file read-only; "folder" is a folder at the name the add targets.
  chmod(T("a.txt").c_str(), 0444);
  mkdir(T("folder").c_str(), 0755);
  for (const std::string name : {"a.txt", "folder"}) {
    Reports r;
    EXPECT_FALSE(
        Apply(PackageBuilder().Checksums({{name, kZero, Md5Of("new")}}).Add(name, FullDelta("new")).bytes(), &r));
    // The add fails when it opens its output. The failure has code 0 and the full path under the
    // target in its message, and the old content stays.
    EXPECT_EQ(r.Failures(), (std::vector<std::pair<int, std::string>>{{0, Gbk("打开文件(" + T(name) + ")失败")}}));
  }
  EXPECT_EQ(Text(ReadBytes(T("a.txt"))), "old");
  EXPECT_TRUE(std::filesystem::is_directory(T("folder")));

  Reports r;
  // A null progress callback is accepted. A package path that does not exist reports code 0 with
  // that path.
  EXPECT_FALSE(
      qm::patching::ApplyPatchPackage(target_.c_str(), (dir_ / "missing.pkg").c_str(), nullptr, Reports::OnResult, &r));
  EXPECT_TRUE(r.Has(0, Gbk("打开文件(" + (dir_ / "missing.pkg") + ")失败")));
}

// Each listed name is absolute, climbs with "..", uses backslashes or a drive, or passes through a
// symlink. Each must be refused for add, update and delete alike, and nothing outside the target
// may change.
TEST_F(PackageTest, NamesNeverLeaveTheTargetFolder) {
  mkdir((dir_ / "outside").c_str(), 0755);
  WriteFile(dir_ / "outside/victim", "precious");
  // link points to a folder outside the target and filelink to a file outside it; both links are
  // made inside the target.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), T("link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside/victim").c_str(), T("filelink").c_str()), 0);
  const std::vector<std::string> names = {"../escape.txt", "/abs.txt",           "\\abs.txt",
                                          "C:/x.txt",      "a/../../escape.txt", "a\\..\\..\\escape.txt",
                                          "link/victim",   "link/new.txt",       "./../escape.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (int kind = 0; kind < 3; ++kind) {
      PackageBuilder p;
      // The before digest matches the file behind the links, so a path that reached that file
      // would pass the update and delete checks.
      p.Checksums({{name, Md5Of("precious"), Md5Of("pwned")}});
      if (kind == 0) p.Add(name, FullDelta("pwned"));
      if (kind == 1) p.Update(name, FullDelta("pwned"));
      if (kind == 2) p.Delete(name);
      Reports r;
      EXPECT_FALSE(Apply(p.bytes(), &r));
    }
  }
  // A stale ".patched" link or hard link is replaced, never written through.
  ASSERT_EQ(symlink((dir_ / "outside/victim").c_str(), T("n1.patched").c_str()), 0);
  // n1.patched is a symlink and n2.patched a hard link to the outside file; writing into either
  // would change it, which the final checks would catch.
  ASSERT_EQ(link((dir_ / "outside/victim").c_str(), T("n2.patched").c_str()), 0);
  {
    PackageBuilder p;
    p.Checksums({{"n1", kZero, Md5Of("one")}, {"n2", kZero, Md5Of("two")}})
        .Add("n1", FullDelta("one"))
        .Add("n2", FullDelta("two"));
    Reports r;
    // Both adds succeed, and n1 and n2 get their own contents.
    EXPECT_TRUE(Apply(p.bytes(), &r));
    EXPECT_EQ(Text(ReadBytes(T("n1"))), "one");
    EXPECT_EQ(Text(ReadBytes(T("n2"))), "two");
  }

  // A link as the last component is never followed either.
  PackageBuilder p;
  p.Checksums({{"filelink", Md5Of("precious"), Md5Of("pwned")}}).Update("filelink", FullDelta("pwned"));
  Reports r;
  EXPECT_FALSE(Apply(p.bytes(), &r));
  // filelink is not followed, so its before check fails with code 1.
  EXPECT_EQ(r.Failures().at(0).first, 1);

  EXPECT_EQ(Text(ReadBytes(dir_ / "outside/victim")), "precious");
  EXPECT_FALSE(Exists(dir_ / "escape.txt"));
  EXPECT_FALSE(Exists(dir_ / "outside/new.txt"));
  EXPECT_FALSE(Exists("/abs.txt"));
  EXPECT_FALSE(Exists(dir_ / "abs.txt"));
  // Afterwards the outside folder may hold only its one original file.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "outside")) EXPECT_EQ(e.path().filename(), "victim");
}

TEST_F(PackageTest, CaseInsensitiveNamesPermissionsAndOutputCap) {
  mkdir(T("Data").c_str(), 0755);
  WriteFile(T("Data/File.TXT"), "old");
  chmod(T("Data/File.TXT").c_str(), 0555);  // read-only and executable
  PackageBuilder p;
  // The lower-case name in the package is expected to find the existing mixed-case path, with no
  // lower-case "data" folder created.
  p.Checksums({{"data/file.txt", Md5Of("old"), Md5Of("new")}}).Update("data/file.txt", FullDelta("new"));
  Reports r;
  ASSERT_TRUE(Apply(p.bytes(), &r));
  EXPECT_EQ(Text(ReadBytes(T("Data/File.TXT"))), "new");
  EXPECT_FALSE(Exists(T("data")));
  struct stat st;
  ASSERT_EQ(stat(T("Data/File.TXT").c_str(), &st), 0);
  // After the update the file's permission bits are expected to be 0755, whatever its 0555 before.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A delta may not produce more than the cap.
  PackageBuilder big;
  big.Checksums({{"big", kZero, Md5Of(Bytes(5000, 1))}}).Add("big", FullDelta(Bytes(5000, 1)));
  qm::patching::PatchOptions opts;
  // One byte below the 5000 the delta produces, so the decode hits the cap. This gives code 7 and
  // leaves neither the file nor its ".patched" working file.
  opts.max_output = 4999;
  Reports r2;
  EXPECT_FALSE(Apply(big.bytes(), &r2, opts));
  EXPECT_TRUE(r2.Has(7, Gbk("更新文件(big)错误")));
  EXPECT_FALSE(Exists(T("big")));
  EXPECT_FALSE(Exists(T("big.patched")));
}

// A delete finds a file named in another case only when the package holds
// the file's digest and the bytes match it; otherwise only the exact name
// is removed.
TEST_F(PackageTest, DeletesMatchOtherCaseOnlyForFilesTheDigestVouchesFor) {
  // Notes.txt has no checksum entry, so a delete of "notes.txt" must not touch it, and the apply
  // still returns true.
  WriteFile(T("Notes.txt"), "the player's");
  WriteFile(T("Old.pak"), "old");
  WriteFile(T("Other.pak"), "not what the package knows");
  PackageBuilder p;
  p.Checksums({{"old.pak", Md5Of("old"), kZero}});
  p.Delete("notes.txt").Delete("old.pak");
  Reports r;
  ASSERT_TRUE(Apply(p.bytes(), &r));
  EXPECT_EQ(Text(ReadBytes(T("Notes.txt"))), "the player's");
  EXPECT_FALSE(Exists(T("Old.pak")));
  PackageBuilder q;
  // Other.pak's bytes do not match the digest, so the delete fails and the file keeps its content.
  q.Checksums({{"other.pak", Md5Of("old"), kZero}}).Delete("other.pak");
  Reports r2;
  EXPECT_FALSE(Apply(q.bytes(), &r2));
  EXPECT_EQ(Text(ReadBytes(T("Other.pak"))), "not what the package knows");
}

TEST_F(PackageTest, GbkNamesBecomeSystemNames) {
  // "数据/乗.txt": the second character's GBK trail byte is 0x5C, the
  // backslash, and must not split the name.
  const std::string name = "\xca\xfd\xbe\xdd/\x81\x5c.txt";
  PackageBuilder p;
  p.Checksums({{name, kZero, Md5Of("gbk")}}).Add(name, FullDelta("gbk"));
  Reports r;
  ASSERT_TRUE(Apply(p.bytes(), &r));
  // On disk the name appears in its system form, while the code-9 note carries the package's GBK
  // bytes unchanged.
  EXPECT_EQ(Text(ReadBytes(T("数据/乗.txt"))), "gbk");
  EXPECT_TRUE(r.Has(9, Gbk("新添文件: ") + name));
}

// qm_apply_patch is the exported entry point; its progress and result callbacks and its context
// may all be null.
TEST_F(PackageTest, ExportTakesNullCallbacks) {
  WriteFile(dir_ / "pkg.bin", PackageBuilder().Checksums({{"n", kZero, Md5Of("n")}}).Add("n", FullDelta("n")).bytes());
  EXPECT_TRUE(qm_apply_patch(target_.c_str(), (dir_ / "pkg.bin").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ(Text(ReadBytes(T("n"))), "n");
}

// The applier is killed at each point where a file is about to be replaced
// and before each record; every file is then either old or new.
TEST_F(PackageTest, KilledApplierLeavesEveryFileOldOrNew) {
  const int kFiles = 6;
  std::vector<Bytes> olds, news;
  PackageBuilder p;
  std::vector<PackageBuilder::Sum> sums;
  for (int i = 0; i < kFiles; ++i) {
    // Each file has its own size and seed. Even-numbered files are added over their old copies and
    // odd ones updated, so both record kinds pass through "replace".
    olds.push_back(MakeData(20000 + 1000 * size_t(i), 60 + uint32_t(i)));
    news.push_back(Mutate(olds.back(), 70 + uint32_t(i)));
    sums.push_back({FileName(i), Md5Of(olds[size_t(i)]), Md5Of(news[size_t(i)])});
  }
  p.Checksums(sums);
  for (int i = 0; i < kFiles; ++i) {
    if (i % 2)
      p.Update(FileName(i), FullDelta(news[size_t(i)]));
    else
      p.Add(FileName(i), FullDelta(news[size_t(i)]));
  }
  WriteFile(dir_ / "pkg.bin", p.bytes());

  // The hook counts calls whose stage name matches stage and kills the child on call number at,
  // counting from 0.
  struct Kill {
    const char* stage;
    int at;
    int count;
  };
  // The "record" stage comes before each record and "replace" just before each file is moved into
  // place; every k from 0 to kFiles is tried for each.
  for (const char* stage : {"record", "replace"}) {
    for (int k = 0; k <= kFiles; ++k) {
      SCOPED_TRACE(std::string(stage) + " " + std::to_string(k));
      for (int i = 0; i < kFiles; ++i) WriteFile(T(FileName(i)), olds[size_t(i)]);
      // The apply runs in a forked child so that SIGKILL ends only the child; _exit skips the test
      // framework's exit handlers there.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        Kill kill{stage, k, 0};
        qm::patching::PatchOptions opts;
        opts.hook_context = &kill;
        opts.stage_hook = [](const char* s, void* ctx) {
          Kill* kl = static_cast<Kill*>(ctx);
          if (strcmp(s, kl->stage) == 0 && kl->count++ == kl->at) raise(SIGKILL);
        };
        bool ok = qm::patching::ApplyPatchPackage(target_.c_str(), (dir_ / "pkg.bin").c_str(), nullptr, nullptr,
                                                  nullptr, opts);
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      bool killed = WIFSIGNALED(status);
      // There are seven records (the checksums plus six files), so every k up to 6 kills at
      // "record". There are only six replaces, so at k = 6 the child is expected to finish.
      EXPECT_EQ(killed, std::string(stage) == "record" ? k <= kFiles : k < kFiles);
      for (int i = 0; i < kFiles; ++i) {
        Bytes now = ReadBytes(T(FileName(i)));
        EXPECT_TRUE(now == olds[size_t(i)] || now == news[size_t(i)]) << i;
        // Files before the kill point are new, after it old.
        if (killed && std::string(stage) == "replace") {
          // Files are replaced in record order, so a kill at replace k leaves exactly files 0 to
          // k-1 new.
          EXPECT_EQ(now == news[size_t(i)], i < k) << i;
        }
      }
    }
  }
}

// A folder that cannot be made and a file that cannot be deleted report their
// own codes; the record is not applied in part.
TEST_F(PackageTest, FolderAndDeleteFailuresReportTheirCodes) {
  WriteFile(T("a.txt"), "old");
  {
    Reports r;
    // a.txt is a file, so the folder a.txt/sub/ cannot be made. Code 4 carries the raw name as its
    // message, and a.txt keeps "old".
    EXPECT_FALSE(Apply(PackageBuilder().Add("a.txt/sub/", {}).bytes(), &r));  // a file where a folder must be
    EXPECT_EQ(r.Failures(), (std::vector<std::pair<int, std::string>>{{4, "a.txt/sub/"}}));
    EXPECT_EQ(Text(ReadBytes(T("a.txt"))), "old");
  }
  {
    // A folder under the name of a file: it is not a file to delete.
    mkdir(T("d").c_str(), 0755);
    WriteFile(T("d/inner.txt"), "kept");
    Reports r;
    // "d" names a folder, which a file delete must not remove; code 5 is reported and its contents
    // stay.
    EXPECT_FALSE(Apply(PackageBuilder().Delete("d").bytes(), &r));
    EXPECT_EQ(r.Failures(), (std::vector<std::pair<int, std::string>>{{5, Gbk("删除文件(d)失败")}}));
    EXPECT_EQ(Text(ReadBytes(T("d/inner.txt"))), "kept");
  }
}

// The checked new file cannot be moved into place when, at that moment, a
// folder with something in it has taken the file's name: code 6, and the
// folder is left as it was.
TEST_F(PackageTest, AFileThatCannotBeMovedIntoPlaceReportsCode6) {
  struct Case {
    bool add;
    const char* name;
    const char* message;
  };
  // Add and update both report code 6, but with different GBK texts, each filled with the file's
  // full path.
  for (Case c : {Case{true, "n.txt", "移动文件(%s)失败"}, Case{false, "u.txt", "移动文件(%s)错误"}}) {
    SCOPED_TRACE(c.name);
    if (!c.add) WriteFile(T(c.name), "old u");
    PackageBuilder p;
    if (c.add) {
      p.Checksums({{c.name, kZero, Md5Of("new")}}).Add(c.name, FullDelta("new"));
    } else {
      p.Checksums({{c.name, Md5Of("old u"), Md5Of("new")}}).Update(c.name, FullDelta("new"));
    }
    // Just before the move, the name becomes a folder holding a file.
    std::string path = T(c.name);
    qm::patching::PatchOptions opts;
    opts.hook_context = &path;
    // The hook runs at "replace", after the new content has passed its check, and puts a folder
    // holding a file at that path. The applier must then fail and leave the folder and its file as
    // they were.
    opts.stage_hook = [](const char* stage, void* ctx) {
      if (strcmp(stage, "replace") != 0) return;
      const std::string& at = *static_cast<std::string*>(ctx);
      unlink(at.c_str());
      mkdir(at.c_str(), 0755);
      WriteFile(at + "/inner", "kept");
    };
    Reports r;
    EXPECT_FALSE(Apply(p.bytes(), &r, opts));
    char msg[512];
    // The GBK message holds a %s, filled here with the full path.
    snprintf(msg, sizeof msg, Gbk(c.message).c_str(), path.c_str());
    EXPECT_EQ(r.Failures(), (std::vector<std::pair<int, std::string>>{{6, msg}}));
    EXPECT_EQ(Text(ReadBytes(path + "/inner")), "kept");
  }
}
