// The script bootstrap on six workers: packed start-up scripts, modules and
// globals, protected calls and the script-error queue, config.lua.
#include <gtest/gtest.h>

#include <iterator>

#include "scripthost/exports_scripthost.h"
#include "unit/browser/script_env.h"

namespace qm::browser::testing {
namespace {

std::string LuaTest(const std::string& name) {
  return ReadFile(SourceDir() / "tests/lua/bootstrap/check.lua") + "\n" +
         ReadFile(SourceDir() / "tests/lua/bootstrap" / name);
}

TEST(Bootstrap, EveryWorkerHasTheModulesAndGlobals) {
  ScriptEnv& env = ScriptEnv::Get();
  std::string code = LuaTest("globals_test.lua");
  ASSERT_GT(code.size(), 100u);
  for (int32_t i = 0; i < scripthost::kWorkerCount; ++i) {
    std::vector<Answer> all = env.Run(i, code);
    std::vector<std::string> sent;
    for (size_t k = 0; k + 2 < all.size(); ++k) sent.push_back(ToUtf8(all[k].text));
    ASSERT_EQ(sent.size(), 1u) << "worker " << i << ": " << (all.empty() ? "" : ToUtf8(all[0].text));
    EXPECT_EQ(sent[0], "OK") << "worker " << i;
  }
  EXPECT_EQ(env.Sent(3, "JsCallback(tostring(cef.CURRENT_THREAD))"), std::vector<std::string>{"3"});
  // Intermediate answers of a running call, then its own.
  EXPECT_EQ(
      env.Sent(0, "JsFeedback(3, 'a\"b\\n') JsFeedback(0, 'done') JsCallback('x')"),
      (std::vector<std::string>{"{\"error\": 3, \"msg\": \"a\\\"b\\n\"}", "{\"error\": 0, \"msg\": \"done\"}", "x"}));
}

TEST(Bootstrap, ProtectedCallsQueueTracedErrors) {
  std::vector<std::string> sent = ScriptEnv::Get().Sent(0, LuaTest("errors_test.lua"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "OK");
}

TEST(Bootstrap, FailingPageCallStillAnswersAndQueuesItsError) {
  ScriptEnv& env = ScriptEnv::Get();
  char info[512], detail[2048];
  while (qm_drain_script_error(info, sizeof info, detail, sizeof detail)) {
  }
  std::string call =
      "local s, ret1, ret2, ret3 = stp.pcall(WillFailForTesting)  JsCallback(JsonValue{msg = "
      "\"MSG_WillFailForTesting_DONE\", success = s, param1 = ret1, param2 = ret2, param3 = ret3}) ";
  // A fresh worker state: no error seen in the last 3 s.
  std::vector<std::string> sent = env.Sent(1, call);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == "{\"success\": false,\"msg\": \"MSG_WillFailForTesting_DONE\"}" ||
              sent[0] == "{\"msg\": \"MSG_WillFailForTesting_DONE\",\"success\": false}")
      << sent[0];
  ASSERT_TRUE(qm_drain_script_error(info, sizeof info, detail, sizeof detail));
  EXPECT_NE(std::string(detail).find("WillFailForTesting"), std::string::npos) << detail;
}

// Only a text title with a text detail is queued; anything else is printed
// and dropped. A drained title is cut to the 255 bytes its buffer holds, and
// titles come out in byte order ("t2" before "xx...").
TEST(Bootstrap, ScriptErrorsTakeTextsOnlyAndDrainIntoTheirBuffers) {
  ScriptEnv& env = ScriptEnv::Get();
  char info[512], detail[2048];
  while (qm_drain_script_error(info, sizeof info, detail, sizeof detail)) {
  }
  const std::string printed = "[print] invalid location or detail in AddScriptError()\n";
  auto count = [&printed](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(printed); at != std::string::npos; at = log.find(printed, at + 1)) ++n;
    return n;
  };
  size_t before = count(env.Log());
  std::string code =
      "stp.AddScriptError(nil, 'd') stp.AddScriptError('t', nil) stp.AddScriptError(12, 'd') "
      "stp.AddScriptError('t', {}) "
      "JsCallback(type((stp.DrainScriptError()))) "
      "stp.AddScriptError(string.rep('x', 300), 'long title') stp.AddScriptError('t2', 'd2') "
      "local a, b = stp.DrainScriptError() local c, d = stp.DrainScriptError() "
      "JsCallback(a .. ' ' .. b .. ' ' .. #c .. ' ' .. c:sub(1, 1) .. ' ' .. d)";
  EXPECT_EQ(env.Sent(5, code), (std::vector<std::string>{"nil", "t2 d2 255 x long title"}));
  EXPECT_EQ(count(env.Log()) - before, 4u);
}

TEST(Bootstrap, LogCutsLongTextsAndPrintJoinsItsArguments) {
  ScriptEnv& env = ScriptEnv::Get();
  std::string code =
      "Log(string.rep('a', 1023) .. 'bc' .. string.rep('z', 975)) Log(42) print(1, nil, 'x') "
      "print() JsCallback('logged')";
  ASSERT_EQ(env.Sent(2, code), std::vector<std::string>{"logged"});
  std::string log = env.Log();
  EXPECT_NE(log.find(std::string(1023, 'a') + "b ... [deleted]\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(1023, 'a') + "bc"), std::string::npos);
  EXPECT_NE(log.find("failed to log with type = number\n"), std::string::npos);
  EXPECT_NE(log.find("[print] 1 nil x\n"), std::string::npos);
  EXPECT_NE(log.find("[print]\n"), std::string::npos);
}

// A caller that puts the time-out where the callback goes (a number) gets a
// download without progress, not a jump to address 30.
TEST(Bootstrap, DownloadFileTakesOnlyAFunctionAsItsProgressCallback) {
  ScriptEnv& env = ScriptEnv::Get();
  std::string code =
      "local r = DownloadFile('http://127.0.0.1:1/none', GetCacheFolder('none.tmp'), 30, 5) "
      "JsCallback(tostring(r))";
  EXPECT_EQ(env.Sent(4, code), std::vector<std::string>{"-1"});
  EXPECT_NE(env.Log().find("DownloadFile: progress callback ignored, not a function: number"), std::string::npos);
}

TEST(Bootstrap, ConfigSavedOnOneWorkerLoadsOnAnother) {
  ScriptEnv& env = ScriptEnv::Get();
  std::filesystem::remove(env.cache() / "config.lua");
  // Missing file: an empty configuration.
  EXPECT_EQ(env.Sent(2, "JsCallback(JsonValue(config.Load()))"), std::vector<std::string>{"{}"});
  std::string save =
      "config.Instance = { home = 'D:\\\\games\\\\ku', mark = 20261212, list = { 'a', 'b' } } "
      "config.Save() JsCallback('saved')";
  ASSERT_EQ(env.Sent(1, save), std::vector<std::string>{"saved"});
  std::string text = ReadFile(env.cache() / "config.lua");
  EXPECT_EQ(text.rfind("local ci = ", 0), 0u) << text;
  EXPECT_NE(text.find("\nreturn ci\n"), std::string::npos) << text;
  std::string load = "local c = config.Load() JsCallback(c.home .. '|' .. c.mark .. '|' .. c.list[2])";
  EXPECT_EQ(env.Sent(4, load), std::vector<std::string>{"D:\\games\\ku|20261212|b"});
  // A corrupt file: an empty configuration again.
  WriteFile(env.cache() / "config.lua", "local ci = {");
  EXPECT_EQ(env.Sent(2, "JsCallback(JsonValue(config.Load()))"), std::vector<std::string>{"{}"});
}

TEST(Bootstrap, ConcurrentSavesNeverInterleave) {
  ScriptEnv& env = ScriptEnv::Get();
  // Every worker saves a large table 20 times at once; each finished file
  // must be one whole save.
  std::string code =
      "local t = {} for i = 1, 2000 do t[i] = cef.CURRENT_THREAD end "
      "config.Instance = { owner = cef.CURRENT_THREAD, data = t } "
      "for i = 1, 20 do config.Save() end JsCallback('done')";
  std::vector<Recording*> cbs;
  for (int32_t i = 0; i < scripthost::kWorkerCount; ++i) {
    auto* cb = new Recording;
    cbs.push_back(cb);
    ASSERT_EQ(env.set()->Post(i, cb->get(), false, false, code.c_str(), 0), 0);
  }
  for (Recording* cb : cbs) {
    EXPECT_TRUE(scripthost::testing::Eventually([&] { return (*cb)->ended(); }));
    delete cb;
  }
  std::string check =
      "local c = config.Load() local ok = type(c.data) == 'table' and #c.data == 2000 "
      "for i = 1, 2000 do ok = ok and c.data[i] == c.owner end JsCallback(tostring(ok))";
  EXPECT_EQ(env.Sent(0, check), std::vector<std::string>{"true"});
}

// The shared runner of the launcher-driven Lua suites: a suite passes only
// when it ran checks and none failed; one that never reached a check fails,
// as does one that raised or cannot be loaded. Its helpers reach the suite.
TEST(Bootstrap, SuiteRunnerPassesOnlyASuiteWhoseChecksRanAndHeld) {
  ScriptEnv& env = ScriptEnv::Get();
  fs::path tests = env.resources() / "tests";
  fs::create_directories(tests);
  WriteFile(tests / "runner.lua", ReadFile(SourceDir() / "tests/lua/common/suite_runner.lua"));
  struct Case {
    const char* name;
    const char* suite;  // nullptr: no such file
    const char* answer;
  };
  const Case cases[] = {
      {"passing", "check('a', true) eq('b', 1, 1)", "OK"},
      {"empty", "-- nothing here\n", "no checks ran"},
      {"unreached", "if cef == nil then check('never', true) end", "no checks ran"},
      {"failing", "check('a', true) eq('b', 1, 2) check('c', false, 'why')", "b: got [1] want [2]\nc: why"},
      {"raising", "error('stop', 0)", "raised: stop"},
      {"missing", nullptr, "load failed"},
      {"helpers",
       "local f = GetCacheFolder('suite_helper.txt') write(f, 'x') eq('read', read(f), 'x') "
       "eq('wait_until', wait_until(function() return true end, 100), true) "
       "eq('wait_until bound', wait_until(function() return false end, 40), false) "
       "eq('read of nothing', read(f .. '.none'), nil) "
       "write(f, 'a\\nb\\n') eq('line_count', line_count(f), 2) eq('lines of nothing', line_count(f .. '.none'), 0)",
       "OK"},
  };
  std::string code = "dofile(GetResourceFolder('tests\\\\runner.lua')) ";
  for (const Case& c : cases) {
    if (c.suite != nullptr) WriteFile(tests / (std::string("runner_") + c.name + ".lua"), c.suite);
    code += std::string("JsCallback(RunSuite('runner_") + c.name + "')) ";
  }
  std::vector<std::string> sent = env.Sent(4, code);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (std::string(cases[i].name) == "missing")
      EXPECT_EQ(sent[i].rfind(cases[i].answer, 0), 0u) << sent[i];
    else
      EXPECT_EQ(sent[i], cases[i].answer);
  }
}

}  // namespace
}  // namespace qm::browser::testing
