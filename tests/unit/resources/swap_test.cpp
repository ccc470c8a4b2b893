// Lookups on several threads while a worker keeps switching UI archives: no
// lookup may see a half-replaced archive or one already destroyed.
#include <atomic>
#include <thread>

#include "archive_builder.h"
#include "resources/exports_resources.h"
#include "resources/resource_store.h"
#include "test_support.h"

namespace qm::test {

namespace {

class SwapTest : public ResourceFolders {};

TEST_F(SwapTest, LookupsStaySoundWhileArchivesSwitch) {
  std::string a = (root_ / "a.resource").string(), b = (root_ / "b.resource").string();
  WriteFile(a, BuildUiArchive(1, {{"main.html", std::string(4096, 'a')}}));
  WriteFile(b, BuildUiArchive(2, {{"main.html", std::string(4096, 'b')}}));
  ASSERT_TRUE(qm_load_resource_file(a.c_str()));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const uint8_t* data = nullptr;
        int32_t size = 0;
        std::vector<uint8_t> buffer;
        int result = resources::LoadResource("ui/html/main.html", &data, &size, buffer);
        // Always one whole archive's entry: 4096 equal bytes.
        if (result != 0 || buffer.size() != 4096 || (buffer[0] != 'a' && buffer[0] != 'b') ||
            std::count(buffer.begin(), buffer.end(), buffer[0]) != 4096)
          bad.fetch_add(1);
        seen.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(qm_load_resource_file((i % 2 ? a : b).c_str()));
    EXPECT_FALSE(qm_load_resource_file((root_ / "missing").c_str()));
  }
  // Let the readers make some progress after the last switch, bounded.
  for (int spins = 0; seen.load() < 100 && spins < 100000; ++spins) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace qm::test
