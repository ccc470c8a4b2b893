// The applier decodes the diff and extra streams on two threads for large
// files: it must give the same bytes and refuse the same patches as on one
// thread, and leave no thread behind on any way out. Built under TSan too.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "bspatch_util.h"
#include "patching/bspatch.h"
#include "patching/exports_patching.h"

using namespace qmtest;

namespace {

// The new file, or nothing when the patch is refused.
std::optional<Bytes> Patch(const Bytes& old_data, const Bytes& patch, qm::patching::BsThreads threads) {
  try {
    qm::patching::BsPatchOutput out = qm::patching::BsPatchBuffers(old_data.data(), old_data.size(), patch.data(),
                                                                   patch.size(), qm::patching::kBsMaxNewSize, threads);
    return Bytes(out.data.get(), out.data.get() + out.size);
  } catch (const qm::patching::BsPatchException& e) {
    EXPECT_EQ(e.code, 1);
    return std::nullopt;
  }
}

struct Made {
  Bytes patch, new_data;
};

// A patch of many segments over a large new file, with its expected result:
// adds read old bytes from anywhere (also before and past the old file),
// copies bring random bytes.
Made ManySegments(const Bytes& old_data, size_t new_size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Triple> ctrl;
  Bytes diff, extra, out;
  int64_t old_pos = 0;
  while (out.size() < new_size) {
    int64_t add = std::min<int64_t>(int64_t(new_size - out.size()), rng() % 6000);
    for (int64_t i = 0; i < add; ++i) {
      uint8_t d = rng() % 8 == 0 ? uint8_t(rng()) : 0;
      int64_t at = old_pos + i;
      uint8_t o = at >= 0 && at < int64_t(old_data.size()) ? old_data[size_t(at)] : 0;
      diff.push_back(d);
      out.push_back(uint8_t(d + o));
    }
    old_pos += add;
    int64_t copy = std::min<int64_t>(int64_t(new_size - out.size()), rng() % 3 == 0 ? rng() % 2000 : 0);
    for (int64_t i = 0; i < copy; ++i) {
      extra.push_back(uint8_t(rng()));
      out.push_back(extra.back());
    }
    int64_t seek = int64_t(rng() % 200000) - 100000;
    ctrl.push_back({add, copy, seek});
    old_pos += seek;
  }
  return {MakePatch(ctrl, diff, extra, int64_t(new_size)), out};
}

}  // namespace

TEST(BsPatchThreads, SameBytesAndRefusalsOnOneOrTwoThreads) {
  Bytes old_data = MakeData(200000, 41);
  Made big = ManySegments(old_data, 300000, 42);
  Bytes small = MakePatch({{4, 2, 0}}, {1, 2, 3, 4}, {5, 6}, 6);
  std::vector<std::pair<std::string, Bytes>> cases = {{"big", big.patch}, {"small", small}};
  // Cuts anywhere in the streams (the worker or this thread runs dry first),
  // and flipped bytes in each of them.
  std::mt19937 rng(43);
  for (int i = 0; i < 16; ++i) {
    size_t cut = 32 + rng() % (big.patch.size() - 32);
    cases.push_back({"big cut at " + std::to_string(cut), Bytes(big.patch.begin(), big.patch.begin() + long(cut))});
    Bytes flipped = big.patch;
    size_t at = 32 + rng() % (big.patch.size() - 32);
    flipped[at] ^= uint8_t(1 + rng() % 255);
    cases.push_back({"big flipped at " + std::to_string(at), flipped});
  }
  for (size_t cut = 32; cut < small.size(); ++cut)
    cases.push_back({"small cut", Bytes(small.begin(), small.begin() + long(cut))});
  // The worker refuses at once; this thread refuses at once; both at the end.
  cases.push_back({"negative add", MakePatch({{-1, 2, 0}}, {}, {5, 6}, 6)});
  cases.push_back({"seek overflow late",
                   MakePatch({{3, 0, 0}, {0, 1, INT64_MAX}, {0, 1, INT64_MAX}, {1, 0, 0}}, {1, 2, 3, 4}, {5, 6}, 6)});

  for (const auto& [name, patch] : cases) {
    SCOPED_TRACE(name);
    std::optional<Bytes> one = Patch(old_data, patch, qm::patching::BsThreads::kOff);
    std::optional<Bytes> two = Patch(old_data, patch, qm::patching::BsThreads::kOn);
    ASSERT_EQ(one.has_value(), two.has_value());
    if (one) {
      EXPECT_TRUE(*one == *two);
    }
    if (name == "big") {
      ASSERT_TRUE(two.has_value());
      EXPECT_TRUE(*two == big.new_data);
    }
  }
}

TEST(BsPatchThreads, LargeFilesThroughTheExport) {
  TempDir dir;
  Bytes old_data = MakeData(size_t(qm::patching::kBsSplitMinSize) + 777, 51);
  Made big = ManySegments(old_data, qm::patching::kBsSplitMinSize + 54321, 52);
  WriteFile(dir / "old", old_data);
  WriteFile(dir / "patch", big.patch);
  ASSERT_EQ(qm_bspatch((dir / "old").c_str(), (dir / "new").c_str(), (dir / "patch").c_str()), 0);
  EXPECT_TRUE(ReadBytes(dir / "new") == big.new_data);

  // The old file fails to load while the diff stream is being decoded; a
  // short extra stream; a short diff stream (files large enough for two
  // threads): each refused, with no new file.
  unlink((dir / "new").c_str());
  EXPECT_EQ(qm_bspatch((dir / "missing").c_str(), (dir / "new").c_str(), (dir / "patch").c_str()), 1);
  Bytes diff(2 << 20, 0), extra(10, 9);
  WriteFile(dir / "short_extra", MakePatch({{2 << 20, 20, 0}}, diff, extra, (2 << 20) + 20));
  EXPECT_EQ(qm_bspatch((dir / "old").c_str(), (dir / "new").c_str(), (dir / "short_extra").c_str()), 1);
  diff.resize(diff.size() - 1);
  WriteFile(dir / "short_diff", MakePatch({{2 << 20, 10, 0}}, diff, extra, (2 << 20) + 10));
  EXPECT_EQ(qm_bspatch((dir / "old").c_str(), (dir / "new").c_str(), (dir / "short_diff").c_str()), 1);
  EXPECT_FALSE(Exists(dir / "new"));

  if (HaveTool("bsdiff") && HaveTool("bspatch")) {
    Bytes edited = Mutate(old_data, 53);
    WriteFile(dir / "edited", edited);
    ASSERT_EQ(RunTool({"bsdiff", dir / "old", dir / "edited", dir / "real"}), 0);
    ASSERT_EQ(qm_bspatch((dir / "old").c_str(), (dir / "ours").c_str(), (dir / "real").c_str()), 0);
    ASSERT_EQ(RunTool({"bspatch", dir / "old", dir / "ref", dir / "real"}), 0);
    Bytes ours = ReadBytes(dir / "ours");
    EXPECT_TRUE(ours == edited);
    EXPECT_TRUE(ours == ReadBytes(dir / "ref"));
  }
}
