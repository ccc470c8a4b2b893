// Test scripts that call exports through ffi.C on a worker and answer
// "key=value" lines, read back into a map so a whole answer is compared in
// one go.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/codepage.h"
#include "scripthost/thread_set.h"
#include "unit/scripthost/recording_callback.h"

namespace qm::test {

inline std::map<std::string, std::string> ParseAnswerLines(const std::u16string& text) {
  std::string utf8 = qm::platform::cp::Utf16ToUtf8(text);
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < utf8.size()) {
    size_t nl = utf8.find('\n', start);
    std::string line = utf8.substr(start, nl - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl == std::string::npos ? utf8.size() : nl + 1;
  }
  return out;
}

// Runs `body` on the main worker after a prelude that declares every export
// and gives `C` (ffi.C), `out` and `put(key, value)`, and answers the put
// lines. `raw` receives the whole answer for failure messages.
inline std::map<std::string, std::string> RunFfiScript(qm::scripthost::ThreadSet& set, const std::string& body,
                                                       std::string* raw) {
  std::string code =
      "require('qm_cdef')\n"
      "local C = ffi.C\n"
      "local out = {}\n"
      "local function put(k, v) out[#out + 1] = k .. '=' .. tostring(v) end\n" +
      body + "\ncef.Callback(table.concat(out, '\\n'))\n";
  qm::scripthost::testing::Recording cb;
  if (set.Post(qm::scripthost::MAIN_THREAD, cb.get(), false, false, code.c_str(), 0) != 0) {
    ADD_FAILURE() << "the script was not posted";
    return {};
  }
  if (!cb->WaitFor(2)) {
    ADD_FAILURE() << "the script did not answer";
    return {};
  }
  auto answers = cb->answers();
  if (answers.empty()) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  if (raw) *raw = ::testing::PrintToString(answers[0]);
  return ParseAnswerLines(answers[0].text);
}

}  // namespace qm::test
