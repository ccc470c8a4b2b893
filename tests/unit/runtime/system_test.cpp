/*
 * Tests runtime system helpers: the seeded random source, centering a rectangle on a screen whose
 * size comes from a replaceable provider, the process lookup, the network counters and the module
 * path. The screen provider is reset to nullptr after its test so later code uses the default.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/system.h"

namespace {

namespace fs = std::filesystem;

// Reseeding with 42 repeats the first value, and after qm_srand every value stays within 0 to
// 32767.
TEST(Files, ThreadRandIsPerThreadAndSeeded) {
  qm::runtime::ThreadSrand(42);
  int a = qm::runtime::ThreadRand();
  qm::runtime::ThreadSrand(42);
  EXPECT_EQ(qm::runtime::ThreadRand(), a);
  qm_srand();
  for (int i = 0; i < 100; ++i) {
    int r = qm::runtime::ThreadRand();
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 32767);
  }
}

// Fixed 1000×600 screen, so the centering results do not depend on the machine.
void FakeScreen(int* w, int* h) {
  *w = 1000;
  *h = 600;
}

// Each axis gets half the spare space, rounded up, or 0 when the rectangle fills or exceeds the
// screen: 200 on 1000 gives 400, 999 gives 1, and 1200 gives 0.
TEST(Files, CenterOnScreen) {
  qm::runtime::SetScreenSizeProvider(&FakeScreen);
  struct Case {
    int w, h, x, y;
  } cases[] = {{200, 100, 400, 250}, {1000, 600, 0, 0}, {1200, 700, 0, 0}, {999, 599, 1, 1}};
  for (const Case& c : cases) {
    int x = -1, y = -1;
    qm::runtime::CenterOnScreen(&x, &y, c.w, c.h);
    EXPECT_EQ(x, c.x) << c.w;
    EXPECT_EQ(y, c.y) << c.h;
  }
  qm::runtime::SetScreenSizeProvider(nullptr);
}

// IsProcessRunning finds this test's own executable name, read from /proc/self/exe, and matches
// whole names only, so dropping the last character finds nothing. Both network counters come back
// as multiples of 8, and the module path starts with a backslash.
TEST(Files, ProcessesAndNetworkCounters) {
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(qm::runtime::IsProcessRunning(std::u16string(self.begin(), self.end())));
  EXPECT_FALSE(qm::runtime::IsProcessRunning(u"no-such-program-here.exe"));
  EXPECT_FALSE(qm::runtime::IsProcessRunning(std::u16string(self.begin(), self.end() - 1)));  // whole names only
  uint32_t rx = 1, tx = 1;
  EXPECT_TRUE(qm::runtime::GetStatisticOfSysNetworkFlow(&rx, &tx));
  EXPECT_EQ(rx % 8, 0u);
  EXPECT_EQ(tx % 8, 0u);
  std::u16string me = qm::runtime::GetModulePathW();
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me[0], u'\\');
}

}  // namespace
