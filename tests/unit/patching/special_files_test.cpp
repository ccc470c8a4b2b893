// Readers of the patching exports given a FIFO where a file should be, and
// the applier's messages as the scripts receive them.
#include <gtest/gtest.h>

#include <functional>

#include "bspatch_util.h"
#include "package_util.h"
#include "patching/exports_patching.h"
#include "patching/patch_package.h"
#include "unit/common/bounded_call.h"

using namespace qmtest;
using qm::test::MakeFifo;
using qm::test::ReturnsWithin;

namespace {

// Used in the delete package's checksum entry as the after digest of the file being deleted.
const Md5Digest kZero{};

}  // namespace

// Each reader meets a FIFO at one of its paths and fails at once, where it
// used to wait forever in the open for a writer that never comes.
TEST(SpecialFiles, EveryPatchingReaderRefusesAFifoAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_TRUE(MakeFifo(fifo));
  const std::string game = dir / "game/";
  mkdir(game.c_str(), 0755);
  // One FIFO sits at a free path, used as the package or as a bspatch file; another sits at the
  // game entry that the packages update and delete.
  ASSERT_TRUE(MakeFifo(game + "entry.bin"));
  WriteFile(dir / "old", "abc");
  // Applying this patch to "abc" yields "abc", as the check at the end shows, so only a FIFO can
  // make the bspatch cases fail.
  WriteFile(dir / "patch", MakePatch({{3, 0, 0}}, Bytes{0, 0, 0}, {}, 3));
  // apply passes no progress callback and collects results in r.
  auto apply = [&](const std::string& package, Reports* r) {
    return qm::patching::ApplyPatchPackage(game.c_str(), package.c_str(), nullptr, Reports::OnResult, r);
  };
  WriteFile(dir / "update.pkg", PackageBuilder()
                                    .Checksums({{"entry.bin", Md5Of("old"), Md5Of("new")}})
                                    .Update("entry.bin", FullDelta("new"))
                                    .bytes());
  WriteFile(dir / "delete.pkg",
            PackageBuilder().Checksums({{"entry.bin", Md5Of("old"), kZero}}).Delete("entry.bin").bytes());

  struct Case {
    const char* name;
    std::function<bool()> fails;  // true when the call reported its failure
  } cases[] = {
      {"package",
       [&] {
         Reports r;
         // Opening the package FIFO fails with code 0 and the FIFO's path in its message, and
         // nothing else is reported.
         return !apply(fifo, &r) && r.Failures() == decltype(r.Failures()){{0, Gbk("打开文件(" + fifo + ")失败")}};
       }},
      {"game file to update",
       [&] {
         Reports r;
         // With the game file a FIFO, the before check fails with code 1, the only report.
         return !apply(dir / "update.pkg", &r) && r.Failures().size() == 1 && r.Failures()[0].first == 1;
       }},
      {"game file to delete",
       [&] {
         Reports r;
         return !apply(dir / "delete.pkg", &r) && r.Failures().size() == 1 && r.Failures()[0].first == 1;
       }},
      {"bspatch old file",
       [&] { return qm_bspatch(fifo.c_str(), (dir / "new").c_str(), (dir / "patch").c_str()) != 0; }},
      {"bspatch patch", [&] { return qm_bspatch((dir / "old").c_str(), (dir / "new").c_str(), fifo.c_str()) != 0; }},
      {"bspatch new file",
       [&] { return qm_bspatch((dir / "old").c_str(), fifo.c_str(), (dir / "patch").c_str()) != 0; }},
      {"zip to extract from",
       [&] {
         // size starts at 1 so the case can see that the call set it to 0 on failure.
         uint64_t size = 1;
         return qm_zip_extract_archive_file_to_heap(fifo.c_str(), "a", &size, 0) == nullptr && size == 0;
       }},
      {"zip to add to",
       [&] { return qm_zip_add_mem_to_archive_file_in_place(fifo.c_str(), "a", "x", 1, nullptr, 0, 6) == 0; }},
  };
  for (const Case& c : cases) {
    bool failed = false;
    // ReturnsWithin receives the FIFO paths along with the call; a call that stays stuck is
    // reported as "blocked" rather than hanging the test.
    EXPECT_TRUE(ReturnsWithin([&] { failed = c.fails(); }, {fifo, game + "entry.bin"})) << c.name << " blocked";
    EXPECT_TRUE(failed) << c.name;
  }
  // The bspatch inputs themselves were fine.
  ASSERT_EQ(qm_bspatch((dir / "old").c_str(), (dir / "new").c_str(), (dir / "patch").c_str()), 0);
  EXPECT_EQ(ReadBytes(dir / "new"), (Bytes{'a', 'b', 'c'}));
}

// Every text the applier hands to the scripts is GBK from end to end: the
// fixed words and the GBK file names inside them, byte for byte.
TEST(ApplierMessages, AreGbkThroughoutWithGbkNamesInside) {
  // "数据/乗.txt" in GBK; the second character's trail byte is 0x5C.
  const std::string name = "\xca\xfd\xbe\xdd/\x81\x5c.txt";
  // The GBK form of the name's first component, trailing slash included.
  const std::string folder = "\xca\xfd\xbe\xdd/";
  using Results = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* what;
    std::function<Bytes()> package;
    // want is the full ordered result list, so the code-9 notes, the final code and any extra
    // report all count.
    Results want;
  } cases[] = {
      {"add, folder, success",
       [&] {
         return PackageBuilder().Checksums({{name, kZero, Md5Of("n")}}).Add(folder).Add(name, FullDelta("n")).bytes();
       },
       {{9, Gbk("新添目录: ") + folder}, {9, Gbk("新添文件: ") + name}, {10, Gbk("更新成功")}}},
      {"add that fails its check",
       [&] {
         return PackageBuilder().Checksums({{name, kZero, Md5Of("n")}}).Add(name, FullDelta("x")).bytes();
       },
       {{9, Gbk("新添文件: ") + name}, {2, Gbk("文件(") + name + Gbk(")更新后, 校验失败")}}},
      {"add with a bad delta",
       [&] {
         return PackageBuilder().Checksums({{name, kZero, Md5Of("n")}}).Add(name, Bytes{1, 2, 3}).bytes();
       },
       {{9, Gbk("新添文件: ") + name}, {7, Gbk("更新文件(") + name + Gbk(")错误")}}},
      {"update of a changed file",
       [&] {
         return PackageBuilder().Checksums({{name, Md5Of("a"), Md5Of("b")}}).Update(name, FullDelta("b")).bytes();
       },
       {{9, Gbk("更新文件(") + name + ")"}, {1, Gbk("文件(") + name + Gbk(")更新前，校验错误")}}},
      {"delete of a changed file",
       [&] {
         return PackageBuilder().Checksums({{name, Md5Of("a"), kZero}}).Delete(name).bytes();
       },
       {{9, Gbk("删除文件(") + name + ")"}, {1, Gbk("文件(") + name + Gbk(")在更新前， 校验码错误")}}},
      {"unknown record",
       [&] { return PackageBuilder().Record(6, PackageBuilder::NamePayload(name)).bytes(); },
       {{8, Gbk("未知的补丁文件(") + name + ")"}}},
      {"cut header",
       [&] {
         return Bytes{0, 0, 0};
       },
       {{0, Gbk("读取文件失败: 0")}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string game = dir / "game/";
    mkdir(game.c_str(), 0755);
    // Each case gets its own TempDir. The existing file holds "old", so the update and delete
    // cases, whose before digests are of "a", fail with code 1.
    mkdir((game + "数据").c_str(), 0755);
    WriteFile(game + "数据/乗.txt", "old");
    WriteFile(dir / "p.pkg", c.package());
    Reports r;
    // The return value is ignored; only the result list is compared.
    qm::patching::ApplyPatchPackage(game.c_str(), (dir / "p.pkg").c_str(), nullptr, Reports::OnResult, &r);
    EXPECT_EQ(r.results, c.want) << c.what;
  }
}
