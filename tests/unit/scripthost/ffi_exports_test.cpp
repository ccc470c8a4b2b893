// Every qm_ export that a header declares resolves through ffi.C on a worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "recording_callback.h"
#include "scripthost/lua_state.h"
#include "scripthost/thread_set.h"

namespace qm::scripthost {
namespace {

const char* const kExportNames[] = {
#include "scripthost/export_names.inc"
    nullptr};

TEST(FfiExports, EveryDeclaredExportResolvesOnAWorker) {
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes = "ffi = require('ffi')";
    return true;
  });
  ThreadSet set;
  set.Init(kWorkerCount);

  // The worker answers the names that do not resolve, one per answer.
  std::string code = "require('qm_cdef') local missing = {} for _, name in ipairs({";
  size_t count = 0;
  for (const char* const* n = kExportNames; *n; ++n, ++count) code.append("'").append(*n).append("',");
  code +=
      "}) do if not pcall(function() return ffi.C[name] end) then "
      "missing[#missing + 1] = name end end "
      "cef.Callback('resolved ' .. (" +
      std::to_string(count) +
      " - #missing)) "
      "for _, name in ipairs(missing) do cef.Callback('missing ' .. name) end";
  testing::Recording cb;
  ASSERT_EQ(set.Post(MAIN_THREAD, cb.get(), false, false, code.c_str(), 0), 0);
  ASSERT_TRUE(cb->WaitFor(3));
  std::vector<testing::Answer> answers = cb->answers();
  ASSERT_GE(answers.size(), 3u);
  std::u16string expected = u"resolved ";
  for (char c : std::to_string(count)) expected += static_cast<char16_t>(c);
  EXPECT_EQ(answers[0].text, expected);
  for (size_t i = 1; i + 2 < answers.size(); ++i)
    ADD_FAILURE() << "unresolved: " << ::testing::PrintToString(answers[i]);
  EXPECT_EQ(answers[answers.size() - 2].text, testing::kOkReply);
  SetScriptLoader(nullptr);
}

// ffi.C finds a name through the executable's dynamic symbol table, so every
// declared export must be a defined dynamic symbol of the launcher.
TEST(FfiExports, LauncherExportsEveryDeclaredName) {
  const char* launcher = std::getenv("QM_LAUNCHER");
  if (launcher == nullptr || access(launcher, X_OK) != 0) GTEST_SKIP() << "launcher not built";
  std::string cmd = std::string("nm -D --defined-only '") + launcher + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t blank = text.rfind(' ');
    symbols.insert(blank == std::string::npos ? text : text.substr(blank + 1));
  }
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* const* n = kExportNames; *n; ++n)
    EXPECT_TRUE(symbols.count(*n)) << *n << " is not exported by " << launcher;
}

}  // namespace
}  // namespace qm::scripthost
