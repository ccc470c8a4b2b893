// Command-line splitting never fails on any text, and quoting any argument
// list gives it back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "natives/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto words = qm::natives::SplitCommandLine(text);
  if (words.empty()) abort();
  auto args = qm::natives::SplitArguments(text);
  for (const auto& a : args) {
    if (a.find_first_of(" \t") != std::string::npos && text.find('"') == std::string::npos) abort();
  }
  // Treat the input as NUL-separated arguments: join then split must agree.
  std::vector<std::string> list;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      list.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (qm::natives::SplitArguments(qm::natives::JoinArguments(list)) != list) abort();
  return 0;
}
