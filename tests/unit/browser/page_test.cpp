// The bridge end to end in the real launcher, offscreen: a page of the
// launcher's origin calls Lua on each of the six workers and gets its results,
// receives native events in order, and a frame of another origin cannot reach
// the bridge; large texts (about 2 MiB) travel both ways unchanged. The page
// and its Lua functions are loose files in the resource folder given with
// "qm-resource-folder"; everything else is packed.
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "unit/common/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

// The test's resource folder: the fixture and jQuery (from the npm tree).
bool MakeResources(const fs::path& res, std::string* why) {
  fs::path fixture = fs::path(SourceDir()) / "tests/pages/bridge/fixture";
  fs::path jquery = fs::path(SourceDir()) / "node_modules/jquery/dist/jquery.min.js";
  if (!fs::exists(jquery)) {
    *why = "jQuery not installed (tools/setup.sh runs npm ci)";
    return false;
  }
  fs::create_directories(res);
  fs::copy(fixture, res, fs::copy_options::recursive);
  fs::create_directories(res / "ui/js/lib");
  fs::copy_file(jquery, res / "ui/js/lib/jquery-2.1.0.min.js");
  return true;
}

TEST(BridgePage, PageCallsEveryWorkerAndHearsEventsInOrder) {
  LauncherRoot root;
  if (!root.ok()) GTEST_SKIP() << "launcher not built";
  std::string why;
  fs::path res = fs::path(root.root()) / "res";
  if (!MakeResources(res, &why)) GTEST_SKIP() << why;
  pid_t pid = root.Start(
      {"--test-mode", "--qm-resource-folder=" + res.string(), "--url=http://quill-marsh/ui/html/bridge_test.html"});
  ASSERT_GT(pid, 0);
  std::string file = root.cache() + "bridge_result.json";
  bool done = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 120s);
  kill(pid, SIGINT);  // ends the loop at once: no final gather to wait for
  root.WaitExit(pid, 30s);
  ASSERT_TRUE(done) << "no result from the page\n" << root.Log() << root.Err();

  nlohmann::json r = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << LauncherRoot::Read(file);
  SCOPED_TRACE(r.dump(1));
  for (int w = 0; w < 6; ++w) {
    const nlohmann::json& worker = r["workers"][std::to_string(w)];
    EXPECT_EQ(worker.value("index", -1), w);
    EXPECT_EQ(worker.value("args", ""), "same");  // every argument arrived as data
    EXPECT_EQ(worker.value("list", ""), "[1,2]");
  }
  const nlohmann::json& c = r["checks"];
  EXPECT_EQ(c["triple"], nlohmann::json::array({"a"}));  // a false second result ends the list
  EXPECT_EQ(c["numbers"], nlohmann::json::array({3, 0.5}));
  EXPECT_EQ(c.value("text", ""), "tab\there\nnew \"q\" \x01 \\");
  EXPECT_EQ(c.value("test_mode", false), true);
  // The renderer started with the launcher's allocator settings; the
  // launcher's environment, which the programs it starts get, holds none.
  EXPECT_EQ(c["allocator"], nlohmann::json({{"launcher", "unset"}, {"renderer", true}}));
  EXPECT_EQ(c["failing"], nlohmann::json({{"resolved", true}, {"first", "undefined"}}));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(r["events"].get<std::vector<int>>(), want);
  nlohmann::json no_bridge = {{"own", "undefined"}, {"lt", "undefined"}, {"parent", "blocked"}, {"top", "blocked"}};
  EXPECT_EQ(r["frame"], no_bridge);
  EXPECT_EQ(r["cache_frame"], no_bridge);
  EXPECT_EQ(r["homes"], nlohmann::json::array({"D:\\games\\ku", "D:\\games\\ku", "D:\\games\\ku", "D:\\games\\ku",
                                               "none", "D:\\games\\ku"}));
  EXPECT_NE(root.Log().find("StartListening()..."), std::string::npos);
}

// The page's large text (bridge_test.html, largeMixed), in UTF-16.
std::u16string LargeMixedText() {
  const std::u16string specials = u"\"\\[]=";
  std::u16string t;
  constexpr int kUnits = 1468000;
  t.reserve(kUnits);
  for (int i = 0; i < kUnits; ++i) {
    switch (i % 7) {
      case 0:
        t.push_back(static_cast<char16_t>(0x4e00 + (i * 31) % (0x9fa5 - 0x4e00 + 1)));
        break;
      case 1:
        t.push_back(static_cast<char16_t>((i / 7) % 32));
        break;
      case 2:
        t.push_back(specials[(i / 7) % specials.size()]);
        break;
      case 3:
        t.push_back((i / 7) % 2 ? u'\u4e57' : u'\u4e5a');
        break;
      case 4:
        t.push_back(static_cast<char16_t>(0xff01 + i % 94));
        break;
      case 5:
        t.push_back(u'\x7f');
        break;
      default:
        t.push_back(static_cast<char16_t>(0x20 + i % 95));
    }
  }
  return t;
}

// GBK bytes of a UTF-16 text through the C library (every character of the
// large text has them).
std::string ToGbk(const std::u16string& text) {
  iconv_t cd = iconv_open("GBK", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(text.size() * 2, '\0');
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t in_left = text.size() * 2;
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - dst_left);
  return out;
}

// About 2 MiB of CJK, GBK trail bytes 0x5C and 0x5D, every control
// character, quotes and brackets reaches a worker byte for byte as an
// argument, and comes back unchanged as an answer, from one worker and from
// all six at once (each its own text, twice over); so do 1 MiB of ASCII and
// of CJK.
TEST(BridgePage, LargeTextsArriveUnchangedBothWays) {
  LauncherRoot root;
  if (!root.ok()) GTEST_SKIP() << "launcher not built";
  std::string why;
  fs::path res = fs::path(root.root()) / "res";
  if (!MakeResources(res, &why)) GTEST_SKIP() << why;
  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/bridge_test.html?large=1"});
  ASSERT_GT(pid, 0);
  std::string file = root.cache() + "bridge_large.json";
  bool done = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 180s);
  kill(pid, SIGINT);
  root.WaitExit(pid, 30s);
  ASSERT_TRUE(done) << "no result from the page\n" << root.Log() << root.Err();
  nlohmann::json r = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << LauncherRoot::Read(file);
  SCOPED_TRACE(r.dump());
  std::u16string text = LargeMixedText();
  EXPECT_EQ(r.value("units", 0), static_cast<int>(text.size()));
  EXPECT_EQ(r.value("saved", false), true);
  EXPECT_EQ(r.value("echo", ""), "same");
  EXPECT_EQ(r["workers"], nlohmann::json::array({true, true, true, true, true, true}));
  EXPECT_EQ(r.value("ascii", ""), "same");
  EXPECT_EQ(r.value("chinese", ""), "same");
  EXPECT_EQ(r.value("small", ""), "small");
  std::string want = ToGbk(text);
  ASSERT_GT(want.size(), 2000000u);
  std::string got = LauncherRoot::Read(root.cache() + "bridge_large_arg.bin");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

TEST(BridgePage, ScriptsNavigateAndReloadTheFirstBrowser) {
  LauncherRoot root;
  if (!root.ok()) GTEST_SKIP() << "launcher not built";
  std::string why;
  fs::path res = fs::path(root.root()) / "res";
  if (!MakeResources(res, &why)) GTEST_SKIP() << why;
  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/bridge_test.html?nav=1"});
  ASSERT_GT(pid, 0);
  std::string file = root.cache() + "bridge_nav.json";
  bool done = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 120s);
  kill(pid, SIGINT);  // ends the loop at once: no final gather to wait for
  root.WaitExit(pid, 30s);
  ASSERT_TRUE(done) << "no result from the page\n" << root.Log() << root.Err();
  nlohmann::json r = nlohmann::json::parse(LauncherRoot::Read(file), nullptr, false);
  EXPECT_EQ(r.value("address", ""), "http://quill-marsh/ui/html/bridge_test.html?navigated=1") << r.dump();
  EXPECT_EQ(r.value("loads", 0), 2) << r.dump();
}

}  // namespace
