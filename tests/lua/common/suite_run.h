// The run every launcher-driven Lua suite test shares: a resource folder
// with the suite runner and the folder's suites (tests/lua/<folder>/suites),
// the launcher started once on the shared suite page, the bounded wait for
// the page's answers, the stop, and the answers, log and gather file read
// back. A test file keeps only what its suites need besides (settings,
// fixture homes, doubles) as hooks of its plan, and derives its record from
// SuiteRun for what it reads besides.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "unit/common/launcher_suites.h"

namespace qm::test {

struct SuiteRun {
  LauncherRoot root;
  bool done = false;       // the page wrote its answers within the bound
  std::string skip;        // why the tests are skipped, or empty
  nlohmann::json results;  // suite name -> "OK" or its failed checks
  std::string log, gather;
};

struct SuitePlan {
  // tests/lua/<folder>/suites is copied to the resource folder's "tests";
  // the page writes its answers to "<folder>_result.json" in the cache.
  std::string folder;
  std::vector<Suite> suites;
  std::chrono::milliseconds each;  // the page's bound for one suite
  std::chrono::seconds bound;      // the wait for the answers
  std::vector<std::string> extra;  // launcher switches before the page's address
  // The answers are GBK texts: bytes outside ASCII read as '?'.
  bool ascii_answers = false;
  // Once the resource folder (`res`) holds the runner and the suites: what
  // the suites need besides. Answers a reason to skip, or an empty text.
  std::function<std::string(const std::filesystem::path& res)> prepare;
  // While the launcher still runs, once the answers came or the wait ended.
  std::function<void(pid_t)> before_stop;
  // Once the launcher stopped and its answers were read, or its start
  // failed (after a prepare that did not skip).
  std::function<void()> after_stop;
};

// Runs the plan's suites into `run` (skip, done, results, log, gather).
void RunSuites(SuiteRun& run, const SuitePlan& plan);

// The run of a test program, made on its first use and kept for the
// program's life (each test runs in a process of its own, so that is one
// launcher run per test). `plan` makes the plan for the record. The run goes
// when the program ends, and its root with it.
template <typename Run>
Run* RunOnce(SuitePlan (*plan)(Run&)) {
  static std::unique_ptr<Run> run = [plan] {
    auto r = std::make_unique<Run>();
    RunSuites(*r, plan(*r));
    return r;
  }();
  return run.get();
}

// The answer of suite `name` is "OK" (else its failed checks, and the
// log's tail); skips when the run was skipped, and requires the page's
// answers first, as QM_REQUIRE_SUITE_RUN does.
void ExpectSuite(const SuiteRun* run, const char* name);

// The records a game program double at `program` wrote, one a start, in
// order; and the argument vector of one.
std::vector<nlohmann::json> DoubleCalls(const std::filesystem::path& program);
std::vector<std::string> Argv(const nlohmann::json& call);

}  // namespace qm::test

// Declares `r` as the run, skips the test when the run was skipped, and
// requires the page's answers.
#define QM_REQUIRE_SUITE_RUN(r, the_run)                                                 \
  auto* r = (the_run);                                                                   \
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;                                         \
  ASSERT_TRUE(r->done) << "no result from the page\n" << r->root.Log() << r->root.Err(); \
  ASSERT_FALSE(r->results.is_discarded())
