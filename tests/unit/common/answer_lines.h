// Reads a test script's answer of "key=value" lines (UTF-16, as cef.Callback
// hands it over) into a map, so a whole answer is compared in one go.
#pragma once

#include <map>
#include <string>

#include "runtime/text.h"

namespace qm::test {

inline std::map<std::string, std::string> ParseAnswerLines(const std::u16string& text) {
  std::string utf8;
  UTF162UTF8(text, utf8);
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

}  // namespace qm::test
