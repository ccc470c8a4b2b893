/*
 * Splits text at a delimiter and makes an address unique with a random query drawn from the
 * calling thread's generator.
 */
#include "runtime/strings.h"

#include "runtime/system.h"

namespace qm::runtime {

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  // For "a,,b," the parts are "a", "" and "b", because the loop ends once start reaches the end of
  // the text.
  while (start < text.size()) {
    size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

std::string AppendRandomQuery(const std::string& address) {
  std::string out = address + "?";
  for (int i = 0; i < 10; ++i) out.push_back(static_cast<char>('a' + ThreadRand() % 26));
  return out;
}

}  // namespace qm::runtime
