// The part every launcher-driven Lua and page test shares: the resource
// folder given with "qm-resource-folder" (page libraries, fixture, suites
// and the shared suite runner), the start of a test page or of the shared
// suite page, and the bounded wait for the answer file the page writes into
// the cache.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/common/launcher_process.h"

namespace qm::test {

// The source tree (QM_SOURCE_DIR, else the working folder).
inline std::filesystem::path SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

// Copies the shared suite runner (tests/lua/common/suite_runner.lua) to
// `to`; as_module makes it the loose scan module (a module answers a table).
inline void CopySuiteRunner(const std::filesystem::path& to, bool as_module) {
  std::filesystem::create_directories(to.parent_path());
  std::string text = LauncherRoot::Read((SourceDir() / "tests/lua/common/suite_runner.lua").string());
  if (as_module) text += "\nreturn {}\n";
  std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
}

// Makes <root>/res with the page library (jQuery from node_modules, under
// the name the pages load) and sets *res to it; answers the reason to skip
// the test, or an empty text.
inline std::string MakeResourceFolder(const LauncherRoot& root, std::filesystem::path* res) {
  namespace fs = std::filesystem;
  if (!root.ok()) return "launcher not built";
  fs::path jquery = SourceDir() / "node_modules/jquery/dist/jquery.min.js";
  if (!fs::exists(jquery)) return "jQuery not installed (tools/setup.sh runs npm ci)";
  *res = fs::path(root.root()) / "res";
  fs::create_directories(*res / "ui/js/lib");
  fs::copy_file(jquery, *res / "ui/js/lib/jquery-2.1.0.min.js");
  return {};
}

// Starts the launcher in test mode on the test page ui/html/<page> of the
// resource folder `res`; `extra` goes before the page's address.
inline pid_t StartTestPage(LauncherRoot& root, const std::filesystem::path& res, const std::string& page,
                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--test-mode", "--qm-resource-folder=" + res.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--url=http://quill-marsh/ui/html/" + page);
  return root.Start(args);
}

// One suite of the shared suite page: its file under tests/ of the
// resource folder and the worker it runs on (a number, or a name of the
// pages' lua object such as "P2P_THREAD").
struct Suite {
  std::string name;
  std::string worker;
};

// Copies the shared suite page (tests/lua/common/suite_page.html) into the
// resource folder `res` and starts the launcher in test mode on it: the
// suites run one after the other, each within `each`, and the page writes
// their answers to `result` in the cache. `extra` goes before the address.
inline pid_t StartSuitePage(LauncherRoot& root, const std::filesystem::path& res, const std::string& result,
                            const std::vector<Suite>& suites, std::chrono::milliseconds each,
                            const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(res / "ui/html");
  std::filesystem::copy_file(SourceDir() / "tests/lua/common/suite_page.html", res / "ui/html/lua_suites.html",
                             std::filesystem::copy_options::overwrite_existing);
  std::string list;
  for (const Suite& s : suites) list += (list.empty() ? "" : ",") + s.name + ":" + s.worker;
  return StartTestPage(
      root, res, "lua_suites.html?suites=" + list + "&result=" + result + "&timeout=" + std::to_string(each.count()),
      extra);
}

// Whether the file exists and holds something within the bound.
inline bool WaitForAnswer(const std::string& file, std::chrono::seconds bound) {
  namespace fs = std::filesystem;
  return LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, bound);
}

// Asks the launcher to quit (SIGINT) and waits at most 30 seconds for it.
inline void StopLauncher(LauncherRoot& root, pid_t pid) {
  kill(pid, SIGINT);
  root.WaitExit(pid, std::chrono::seconds(30));
}

}  // namespace qm::test
