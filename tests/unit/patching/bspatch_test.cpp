#include <bzlib.h>
#include <gtest/gtest.h>

#include "bspatch_util.h"
#include "patching/bspatch.h"
#include "patching/exports_patching.h"
#include "test_util.h"

using namespace qmtest;

namespace {

int Apply(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  return qm_bspatch(old_path.c_str(), new_path.c_str(), patch_path.c_str());
}

}  // namespace

TEST(BsPatch, AgreesWithTheReferenceTools) {
  if (!HaveTool("bsdiff") || !HaveTool("bspatch")) GTEST_SKIP() << "bsdiff not installed";
  TempDir dir;
  struct Case {
    const char* name;
    Bytes old_data, new_data;
  };
  Bytes base = MakeData(400000, 21);
  std::vector<Case> cases = {
      {"edited", base, Mutate(base, 22)},
      {"from one byte", {7}, MakeData(3000, 23)},
      {"to one byte", MakeData(3000, 24), {7}},
      {"unrelated", MakeData(50000, 25), MakeData(60000, 26)},
      {"identical", base, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "old", c.old_data);
    WriteFile(dir / "new", c.new_data);
    ASSERT_EQ(RunTool({"bsdiff", dir / "old", dir / "new", dir / "patch"}), 0);
    ASSERT_EQ(Apply(dir / "old", dir / "ours", dir / "patch"), 0);
    ASSERT_EQ(RunTool({"bspatch", dir / "old", dir / "ref", dir / "patch"}), 0);
    Bytes ours = ReadBytes(dir / "ours");
    EXPECT_TRUE(ours == c.new_data);
    EXPECT_TRUE(ours == ReadBytes(dir / "ref"));
  }
}

TEST(BsPatch, HandMadePatches) {
  TempDir dir;
  Bytes old_data = {10, 20, 30, 40, 50};
  WriteFile(dir / "old", old_data);

  // A negative seek moves back; old bytes before the start add nothing.
  // new[0..3) = diff + old[0..3); one extra byte; seek -4 -> old pos -1;
  // new[4..7) = diff + old[-1..2) (old[-1] is outside).
  WriteFile(dir / "p1", MakePatch({{3, 1, -4}, {3, 0, 0}}, {1, 1, 1, 5, 5, 5}, {99}, 7));
  ASSERT_EQ(Apply(dir / "old", dir / "n1", dir / "p1"), 0);
  EXPECT_EQ(ReadBytes(dir / "n1"), (Bytes{11, 21, 31, 99, 5, 15, 25}));

  // Bytes past the end of the old file add nothing either; additions wrap.
  WriteFile(dir / "p2", MakePatch({{4, 0, 0}}, {0xff, 0, 0, 0}, {}, 4));
  Bytes old2 = {2, 1};
  WriteFile(dir / "old2", old2);
  ASSERT_EQ(Apply(dir / "old2", dir / "n2", dir / "p2"), 0);
  EXPECT_EQ(ReadBytes(dir / "n2"), (Bytes{1, 1, 0, 0}));

  // New size 0 writes an empty file, even over an existing one.
  WriteFile(dir / "n3", {1, 2, 3});
  WriteFile(dir / "p3", MakePatch({}, {}, {}, 0));
  ASSERT_EQ(Apply(dir / "old", dir / "n3", dir / "p3"), 0);
  EXPECT_TRUE(Exists(dir / "n3"));
  EXPECT_TRUE(ReadBytes(dir / "n3").empty());
}

TEST(BsPatch, CorruptPatchesFailCleanly) {
  TempDir dir;
  WriteFile(dir / "old", MakeData(1000, 31));
  Bytes good = MakePatch({{4, 2, 0}}, {1, 2, 3, 4}, {5, 6}, 6);
  auto with_header_field = [&](int at, int64_t v) {
    Bytes p = good;
    Bytes f;
    PutOff(f, v);
    std::copy(f.begin(), f.end(), p.begin() + at);
    return p;
  };
  struct Case {
    const char* name;
    Bytes patch;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31)},
      {"bad magic", Cat({{'B', 'S', 'D', 'I', 'F', 'F', '4', '1'}, Bytes(good.begin() + 8, good.end())})},
      {"negative new size", with_header_field(24, -6)},
      {"negative control length", with_header_field(8, -1)},
      {"control length past the end", with_header_field(8, int64_t(good.size()))},
      {"diff length past the end", with_header_field(16, int64_t(good.size()))},
      {"huge new size", with_header_field(24, int64_t(1) << 40)},
      {"add past new size", MakePatch({{7, 0, 0}}, {1, 2, 3, 4, 5, 6, 7}, {}, 6)},
      {"copy past new size", MakePatch({{4, 3, 0}}, {1, 2, 3, 4}, {5, 6, 7}, 6)},
      {"negative add", MakePatch({{-1, 2, 0}}, {}, {5, 6}, 6)},
      {"negative copy", MakePatch({{4, -2, 0}, {0, 2, 0}}, {1, 2, 3, 4}, {5, 6}, 6)},
      {"diff stream short", MakePatch({{4, 2, 0}}, {1, 2, 3}, {5, 6}, 6)},
      {"extra stream short", MakePatch({{4, 2, 0}}, {1, 2, 3, 4}, {5}, 6)},
      {"control stream short", MakePatch({{4, 1, 0}}, {1, 2, 3, 4}, {5}, 6)},
      {"seek overflow", MakePatch({{0, 1, INT64_MAX}, {0, 1, INT64_MAX}, {1, 0, 0}}, {1}, {5, 6}, 3)},
  };
  // Every cut of a real patch, and every flipped byte of its streams.
  for (size_t cut = 32; cut < good.size(); ++cut)
    cases.push_back({"cut", Bytes(good.begin(), good.begin() + long(cut))});
  for (size_t i = 32; i < good.size(); ++i) {
    Bytes p = good;
    p[i] ^= 0x5a;
    cases.push_back({"flipped", p});
  }
  Bytes old_data = ReadBytes(dir / "old");
  Bytes expect = {
      uint8_t(old_data[0] + 1), uint8_t(old_data[1] + 2), uint8_t(old_data[2] + 3), uint8_t(old_data[3] + 4), 5, 6};
  int cut_or_flip_ok = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "patch", c.patch);
    unlink((dir / "new").c_str());
    int rc = Apply(dir / "old", dir / "new", dir / "patch");
    std::string name = c.name;
    if (name == "cut" && rc == 0) {
      // Only the unread tail of the last stream (its end marker) can go.
      ++cut_or_flip_ok;
      EXPECT_EQ(ReadBytes(dir / "new"), expect);
      continue;
    }
    if (name == "flipped") {
      // bzip2 checks a block's CRC only at the block's end, which the applier
      // does not read when it has all it needs (as the reference tool does);
      // the caller checks the result's MD5. Here only a clean end counts.
      EXPECT_TRUE(rc == 0 || rc == 1);
      if (rc != 0) {
        EXPECT_FALSE(Exists(dir / "new"));
      }
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(Exists(dir / "new"));
  }
  EXPECT_LT(cut_or_flip_ok, 12);
  // Missing files.
  WriteFile(dir / "patch", good);
  EXPECT_EQ(Apply(dir / "missing", dir / "new", dir / "patch"), 1);
  EXPECT_EQ(Apply(dir / "old", dir / "new", dir / "missing"), 1);
  EXPECT_EQ(Apply(dir / "old", dir / "no/such/folder/new", dir / "patch"), 1);
  EXPECT_EQ(Apply(dir / "old", dir / "new", dir / "patch"), 0);
}
