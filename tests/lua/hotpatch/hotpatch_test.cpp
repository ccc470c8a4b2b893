// The launcher's hot patches from the services double: a signed pair changes
// a Lua function on every worker and what the page loads at start; unsigned,
// wrongly signed, truncated and other-revision patches are skipped with the
// launcher starting without them; the delay switch holds the downloads back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "runtime/folders.h"
#include "services/services_double.h"
#include "unit/common/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, since the search resumes past each one: Count("aaaa", "aa")
// is 2, not 3.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Parent folders are made first; the binary stream overwrites any earlier file and keeps the
// text's line ends as given.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The running revision: the third part of the version text.
std::string Revision() {
  std::string v = qm::runtime::VERSION_STRING;
  // Takes the text after the last dot: for "1.2.345" that is "345"; with no dot, npos plus one
  // wraps to zero and the whole text returns.
  return v.substr(v.rfind('.') + 1);
}

// The marker opens the patch as a Lua comment, so each case's file differs; the Log line runs once
// per worker, which the first test counts.
std::string LuaPatch(const std::string& marker) {
  return "--" + marker +
         " hot patch\nfunction HotPatchProbe() return 'patched' end\n"
         "Log('hot patch ran on worker ' .. tostring(cef.CURRENT_THREAD))\n";
}
// The marker sits in a block comment; the patch only sets window.hotPatchMark, the second line of
// a patched result.
std::string JsPatch(const std::string& marker) { return "/*" + marker + "*/\nwindow.hotPatchMark = 'js patched';\n"; }

// Each test gets its own launcher root whose res folder holds the hotpatch fixture and jQuery,
// plus a services double; a test publishes, starts, waits for the result and stops, in that order.
class HotPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << "launcher not built";
    fs::path jquery = fs::path(SourceDir()) / "node_modules/jquery/dist/jquery.min.js";
    if (!fs::exists(jquery)) GTEST_SKIP() << "jQuery not installed (tools/setup.sh runs npm ci)";
    fs::path res = fs::path(root_.root()) / "res";
    fs::create_directories(res / "ui/js/lib");
    fs::copy(fs::path(SourceDir()) / "tests/lua/hotpatch/fixture", res, fs::copy_options::recursive);
    fs::copy_file(jquery, res / "ui/js/lib/jquery-2.1.0.min.js");
    res_ = res.string();
    // Made once the fixture is in place; unlike a missing launcher or jQuery, a double that does
    // not start fails the test.
    double_ = std::make_unique<qm::test::ServicesDouble>(root_.root() + "/services-state");
    ASSERT_TRUE(double_->ok()) << "services double did not start";
  }

  // Publishes the revision's patches and writes setting.ini with the key.
  void Publish(const std::string& lua, const std::string& js, const std::string& spoil = "") {
    nlohmann::json spec = {{"revision", Revision()}, {"lua", lua}, {"js", js}};
    // Only a non-empty spoil is sent, as "break"; the cases use it to ask for unsigned, wrongly
    // keyed or truncated patches.
    if (!spoil.empty()) spec["break"] = spoil;
    // The reply is parsed without exceptions, so a malformed one shows up as a failed object check
    // below.
    auto answer = nlohmann::json::parse(double_->Control("POST", "/_hotpatch", spec.dump()), nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("public_key")) << answer.dump();
    // Rewritten on every call, so the key of the latest publish is the one the next start verifies
    // against.
    WriteFile(fs::path(root_.root()) / "setting.ini",
              "[Global]\r\nIsInInner=0\r\nServiceHosts=" + double_->address() + "\r\nServiceCAFile=" +
                  double_->ca_file() + "\r\nHotPatchPublicKey=" + answer["public_key"].get<std::string>() + "\r\n");
  }

  pid_t Start(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--qm-resource-folder=" + res_,
                                     "--url=http://quill-marsh/ui/html/hotpatch_test.html"};
    args.insert(args.end(), extra.begin(), extra.end());
    return root_.Start(args, name);
  }

  std::string Result() { return LauncherRoot::Read(root_.cache() + "hotpatch_result.txt"); }
  // Polls until the result file has text, for up to 120 s.
  bool WaitResult() {
    return LauncherRoot::WaitFor([&] { return !Result().empty(); }, 120s);
  }
  void Stop(pid_t pid) {
    kill(pid, SIGINT);
    root_.WaitExit(pid, 30s);
  }

  std::vector<nlohmann::json> PatchRequests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : double_->Log()) {
      if (r.value("path", "").rfind("/xt/vrb/", 0) == 0) out.push_back(r);
    }
    return out;
  }

  LauncherRoot root_;
  std::string res_;
  std::unique_ptr<qm::test::ServicesDouble> double_;
};

// Publishes a pair signed for the running revision, checks the page, every worker and the download
// addresses, then a second start served only from the cache.
TEST_F(HotPatch, SignedPatchesChangeEveryWorkerAndThePage) {
  const std::string rev = Revision();
  Publish(LuaPatch(rev), JsPatch(rev));
  pid_t pid = Start("launcher");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
  // Three result lines: the cached JS patch's address, the JS mark, and HotPatchProbe's answer.
  EXPECT_EQ(Result(), "http://quill-marsh-cache/hotpatch/" + rev + ".js\njs patched\npatched\n") << root_.Log();
  EXPECT_TRUE(Contains(root_.Log(), "lua hot patch " + rev + " applied")) << root_.Log();
  EXPECT_TRUE(Contains(root_.Log(), "js hot patch " + rev + " is ready"));
  // Once on each of the six workers.
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return Count(root_.Log(), "hot patch ran on worker ") == 6; }, 30s))
      << root_.Log();
  // The addresses: the revision, then "?" and ten lower-case letters, one query per kind.
  std::regex query("[a-z]{10}");
  std::map<std::string, std::string> queries;
  for (const auto& r : PatchRequests()) {
    std::string path = r.value("path", ""), q = r.value("query", "");
    // regex_match must cover the whole query, so only exactly ten lower-case letters pass.
    EXPECT_TRUE(std::regex_match(q, query)) << path << "?" << q;
    queries[path] = q;
  }
  ASSERT_EQ(queries.size(), 4u);
  // A patch and its signature share one query; the Lua and JS pairs get different ones.
  EXPECT_EQ(queries["/xt/vrb/" + rev + ".lua"], queries["/xt/vrb/" + rev + ".lua.sig"]);
  EXPECT_EQ(queries["/xt/vrb/" + rev], queries["/xt/vrb/" + rev + ".sig"]);
  EXPECT_NE(queries["/xt/vrb/" + rev + ".lua"], queries["/xt/vrb/" + rev]);
  Stop(pid);

  // The next start of the same revision without the service keeps the checked pair.
  fs::remove(root_.cache() + "hotpatch_result.txt");
  // A patch under another revision's name, which the next start is expected to delete.
  WriteFile(root_.cache() + "hotpatch/81000.lua", "--81000\n");
  // Names that hold the revision's patch name inside a longer one are of
  // other revisions too.
  WriteFile(root_.cache() + "hotpatch/1" + rev + ".lua", "--1" + rev + "\n");
  WriteFile(root_.cache() + "hotpatch/" + rev + ".luac", "--" + rev + "\n");
  // Every /xt/vrb/ request now fails with 404, so the patched result below can only come from the
  // cached pair.
  double_->Scenario(R"({"path":"/xt/vrb/*","mode":"fail","status":404})");
  pid = Start("again");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err("again");
  EXPECT_EQ(Result(), "http://quill-marsh-cache/hotpatch/" + rev + ".js\njs patched\npatched\n");
  EXPECT_FALSE(fs::exists(root_.cache() + "hotpatch/81000.lua"));
  EXPECT_FALSE(fs::exists(root_.cache() + "hotpatch/1" + rev + ".lua"));
  EXPECT_FALSE(fs::exists(root_.cache() + "hotpatch/" + rev + ".luac"));
  Stop(pid);
}

// Patches that must not run: the launcher starts without them.
TEST_F(HotPatch, UnusablePatchesAreSkipped) {
  const std::string rev = Revision();
  const std::string other = std::to_string(std::stoi(rev) + 1);
  struct Case {
    const char* what;
    std::string spoil, marker, log_says;
  };
  // Each case: the trace label, the spoil sent to the double, the marker in the patch text, and
  // the reason the log must give.
  const Case cases[] = {
      {"unsigned", "unsigned", rev, "skipped: no signature"},
      {"wrong key", "wrongkey", rev, "skipped: signature does not verify"},
      {"truncated", "truncated", rev, "skipped: signature does not verify"},
      {"other revision", "", other, "skipped: invalid"},
      // a revision that holds the running one as its first digits
      {"longer revision", "", rev + "0", "skipped: invalid"},
  };
  // The cases share one root and double, so each republishes and clears the previous result first,
  // or WaitResult would see the old text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.cache() + "hotpatch_result.txt");
    Publish(LuaPatch(c.marker), JsPatch(c.marker), c.spoil);
    pid_t pid = Start(c.spoil.empty() ? "other" : c.spoil);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitResult()) << root_.Log() << root_.Err();
    EXPECT_EQ(Result(), "no patch\nnone\noriginal\n");
    std::string log = root_.Log();
    // Both downloads, the Lua file and the bare-revision JS file, must log the same reason.
    EXPECT_TRUE(Contains(log, "hot patch https://cdn.quill-marsh.example/xt/vrb/" + rev + ".lua " + c.log_says)) << log;
    EXPECT_TRUE(Contains(log, "hot patch https://cdn.quill-marsh.example/xt/vrb/" + rev + " " + c.log_says)) << log;
    // The lines as they always read; the reason follows on a line of its own.
    EXPECT_TRUE(Contains(log, "js hot patch is empty\n")) << log;
    size_t invalid = log.find("the hot patch lua file is invalid: ");
    ASSERT_NE(invalid, std::string::npos) << log;
    // The line from the message to its newline; with no newline the length wraps large and substr
    // takes the rest.
    std::string line = log.substr(invalid, log.find('\n', invalid) - invalid);
    // The last rev.size() + 4 characters: for revision 345 the line must end in "345.lua".
    EXPECT_EQ(line.substr(line.size() - rev.size() - 4), rev + ".lua") << line;
    EXPECT_TRUE(Contains(log, "hot patch lua: ")) << log;
    EXPECT_TRUE(Contains(log, "hot patch js: ")) << log;
    EXPECT_FALSE(Contains(log, "hot patch ran on worker"));
    EXPECT_FALSE(fs::exists(root_.cache() + "hotpatch/" + rev + ".lua"));
    EXPECT_FALSE(fs::exists(root_.cache() + "hotpatch/" + rev + ".js"));
    // Signal 0 only tests that the process still exists; 0 means the launcher kept running without
    // the patches.
    EXPECT_EQ(kill(pid, 0), 0) << "the launcher quit";
    Stop(pid);
  }
}

// Starts with a 3 s delay switch and checks that the first patch request comes after it.
TEST_F(HotPatch, DelaySwitchHoldsTheDownloadsBack) {
  const std::string rev = Revision();
  Publish(LuaPatch(rev), JsPatch(rev));
  pid_t pid = Start("launcher", {"--qm-delay-hot-patch=3"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "hot patch thread starts"); }, 60s))
      << root_.Log() << root_.Err();
  double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(Contains(root_.Log(), "delay 3 s"));
  ASSERT_TRUE(WaitResult()) << root_.Log();
  EXPECT_EQ(Result(), "http://quill-marsh-cache/hotpatch/" + rev + ".js\njs patched\npatched\n");
  auto requests = PatchRequests();
  ASSERT_FALSE(requests.empty());
  // The log line is seen at most a few polls after it is written.
  EXPECT_GE(requests.front().value("time", 0.0), started + 2.5);
  Stop(pid);
}

}  // namespace
