// The core's last check of the files against the manifest, with part of
// each file hashed ahead while the torrent still downloads.
#include "downloader/completion_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core_harness.h"

using qm::dltest::Md5;
using qm::downloader::CompletionCheck;
using qm::downloader::ManifestFile;

namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void Damage(const fs::path& p, int64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.write("\x5a", 1);
}

// Waits (bounded) until the check has hashed `bytes`.
bool WaitHashed(const CompletionCheck& check, int64_t bytes) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (check.done_bytes() < bytes)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

bool WaitFinished(const CompletionCheck& check) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!check.finished())
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// What happens to the files between the hash ahead and the last pass, and
// which file the check must then name (empty: none).
struct Case {
  const char* name;
  std::vector<int64_t> ahead;                             // bounds given to the first file, in order (may fall back)
  std::function<void(const fs::path& dir)> before_ahead;  // changes made before anything is hashed
  std::function<void(const fs::path& dir)> after_ahead;   // changes made after the hash ahead
  const char* bad;
};

TEST(CompletionCheckTest, EveryByteGoesThroughTheFileMd5OnceAndDamageIsCaught) {
  // Sizes that are no multiple of the reads; the second file sits beside it.
  const size_t big = 3 * 256 * 1024 + 4321, small = 70001;
  const std::vector<Case> cases = {
      {"all hashed ahead, in steps, one falling back", {100000, 400000, 300000, static_cast<int64_t>(big)}, {}, {}, ""},
      {"nothing hashed ahead", {}, {}, {}, ""},
      {"the rest damaged after a part was hashed ahead",
       {262144},
       {},
       [](const fs::path& d) { Damage(d / "a.bin", 262144 + 17); },
       "a.bin"},
      {"damaged before the hash ahead reached it",
       {static_cast<int64_t>(big)},
       [](const fs::path& d) { Damage(d / "a.bin", 5); },
       {},
       "a.bin"},
      {"shorter on disk than the bounds",
       {static_cast<int64_t>(big)},
       [](const fs::path& d) { fs::resize_file(d / "a.bin", 1000); },
       {},
       "a.bin"},
      {"longer on disk than listed",
       {static_cast<int64_t>(big)},
       {},
       [](const fs::path& d) { std::ofstream(d / "a.bin", std::ios::binary | std::ios::app) << "x"; },
       "a.bin"},
      {"the second file missing",
       {static_cast<int64_t>(big)},
       {},
       [](const fs::path& d) { fs::remove(d / "sub/b.bin"); },
       "sub/b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() / ("qm_completion_check_" + std::to_string(getpid()));
    fs::remove_all(dir);
    Write(dir / "a.bin", Bytes(big, 1));
    Write(dir / "sub/b.bin", Bytes(small, 2));
    std::vector<ManifestFile> files = {{"a.bin", static_cast<int64_t>(big), Md5(dir / "a.bin")},
                                       {"sub/b.bin", static_cast<int64_t>(small), Md5(dir / "sub/b.bin")}};
    if (c.before_ahead) c.before_ahead(dir);
    {
      CompletionCheck check(dir, files, 2);
      EXPECT_EQ(check.total_bytes(), static_cast<int64_t>(big + small));
      int64_t most = 0;
      for (int64_t bound : c.ahead) {
        check.AllowAhead(0, bound);
        most = std::max(most, bound);
        if (!c.before_ahead) {
          ASSERT_TRUE(WaitHashed(check, most));
        }
      }
      if (c.after_ahead) c.after_ahead(dir);
      check.Finish();
      check.Finish();  // once only
      ASSERT_TRUE(WaitFinished(check));
      std::string bad = check.bad_file();
      EXPECT_EQ(bad, *c.bad ? (dir / c.bad).string() : std::string());
      if (!*c.bad) {
        EXPECT_EQ(check.done_bytes(), static_cast<int64_t>(big + small));
      }
    }
    fs::remove_all(dir);
  }
}

// A check dropped while it hashes ahead, or in its last pass, ends its
// threads and touches nothing after.
TEST(CompletionCheckTest, ADroppedCheckEndsItsThreads) {
  const fs::path dir = fs::temp_directory_path() / ("qm_completion_drop_" + std::to_string(getpid()));
  fs::remove_all(dir);
  const size_t size = 8u << 20;
  Write(dir / "a.bin", Bytes(size, 3));
  std::vector<ManifestFile> files = {{"a.bin", static_cast<int64_t>(size), Md5(dir / "a.bin")}};
  for (bool finishing : {false, true}) {
    auto check = std::make_unique<CompletionCheck>(dir, files, 2);
    check->AllowAhead(0, static_cast<int64_t>(size));
    if (finishing) check->Finish();
    check.reset();
  }
  fs::remove_all(dir);
}

}  // namespace
