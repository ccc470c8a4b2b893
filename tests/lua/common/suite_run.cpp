/*
 * RunSuites fills a SuiteRun step by step: resource folder, runner and suites, prepare hook, page
 * start, bounded wait, before_stop, stop, answers, after_stop, then log and gather. ExpectSuite
 * checks one suite in that record, and DoubleCalls and Argv read what a program double recorded.
 */
#include "lua/common/suite_run.h"

#include <fstream>

namespace qm::test {

namespace fs = std::filesystem;

void RunSuites(SuiteRun& r, const SuitePlan& plan) {
  fs::path res;
  r.skip = MakeResourceFolder(r.root, &res);
  // A skip returns before anything starts, so done stays false and no hook after prepare runs.
  if (!r.skip.empty()) return;
  CopySuiteRunner(res / "ui/lua/scan.lua", true);
  fs::copy(SourceDir() / "tests/lua" / plan.folder / "suites", res / "tests", fs::copy_options::recursive);
  if (plan.prepare) r.skip = plan.prepare(res);
  if (!r.skip.empty()) return;
  const std::string result = plan.folder + "_result.json";
  pid_t pid = StartSuitePage(r.root, res, result, plan.suites, plan.each, plan.extra);
  // A failed start leaves done false and results empty, yet after_stop still runs and the log and
  // gather file are still read.
  if (pid > 0) {
    const std::string file = r.root.cache() + result;
    r.done = WaitForAnswer(file, plan.bound);
    if (plan.before_stop) plan.before_stop(pid);
    StopLauncher(r.root, pid);
    std::string raw = LauncherRoot::Read(file);
    if (plan.ascii_answers) {
      for (char& c : raw)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    // Parsed without exceptions: malformed text becomes a discarded value, which the checks
    // reject.
    r.results = nlohmann::json::parse(raw, nullptr, false);
  }
  if (plan.after_stop) plan.after_stop();
  r.log = r.root.Log();
  r.gather = LauncherRoot::Read(r.root.cache() + "gather");
}

void ExpectSuite(const SuiteRun* r, const char* name) {
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_TRUE(r->done) << "no result from the page\n" << r->root.Log() << r->root.Err();
  ASSERT_FALSE(r->results.is_discarded());
  ASSERT_TRUE(r->results.contains(name)) << r->results.dump(1);
  // Only the log's last 6000 characters go with a failure; a shorter log goes whole.
  EXPECT_EQ(r->results[name].get<std::string>(), "OK")
      << name << "\n"
      << r->log.substr(r->log.size() > 6000 ? r->log.size() - 6000 : 0);
}

std::vector<nlohmann::json> DoubleCalls(const fs::path& program) {
  std::vector<nlohmann::json> out;
  // A missing .calls file gives an empty vector; each line is parsed alone, so one bad line
  // becomes one discarded entry rather than an exception.
  std::ifstream f(program.string() + ".calls");
  std::string line;
  while (std::getline(f, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::vector<std::string> Argv(const nlohmann::json& call) {
  std::vector<std::string> out;
  for (const auto& a : call["argv"]) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace qm::test
