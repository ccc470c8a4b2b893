// The bridge end to end in the real launcher, offscreen: a page of the
// launcher's origin calls Lua on each of the six workers and gets its results,
// receives native events in order, and a frame of another origin cannot reach
// the bridge. The page and its Lua functions are loose files in the resource
// folder given with "qm-resource-folder"; everything else is packed.
#include <gtest/gtest.h>
#include <signal.h>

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
  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/bridge_test.html"});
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
  EXPECT_EQ(c["failing"], nlohmann::json({{"resolved", true}, {"first", "undefined"}}));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(r["events"].get<std::vector<int>>(), want);
  nlohmann::json no_bridge = {{"own", "undefined"}, {"lt", "undefined"}, {"parent", "blocked"}, {"top", "blocked"}};
  EXPECT_EQ(r["frame"], no_bridge);
  EXPECT_EQ(r["cache_frame"], no_bridge);
  EXPECT_EQ(r["homes"], nlohmann::json::array({"D:\\games\\ku", "D:\\games\\ku", "D:\\games\\ku",
                                               "D:\\games\\ku", "none", "D:\\games\\ku"}));
  EXPECT_NE(root.Log().find("StartListening()..."), std::string::npos);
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
