// The launcher's conversions for the page tests: reads UTF-8 on standard
// input, writes GBK on standard output. "lua" converts as the page query
// handler does (LuaSourceToGbk), "plain" as every other text. A NUL character
// separates texts that are converted one by one (each a query of its own).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/codepage.h"
#include "runtime/lua_source_text.h"

int main(int argc, char** argv) {
  bool lua = argc == 2 && std::strcmp(argv[1], "lua") == 0;
  if (argc != 2 || (!lua && std::strcmp(argv[1], "plain") != 0)) {
    std::fprintf(stderr, "usage: %s lua|plain < utf-8 > gbk\n", argv[0]);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::u16string wide = qm::platform::cp::Utf8ToUtf16(input);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = wide.find(u'\0', start);
    std::u16string_view piece =
        std::u16string_view(wide).substr(start, end == std::u16string::npos ? end : end - start);
    out += lua ? qm::runtime::LuaSourceToGbk(piece) : qm::platform::cp::Utf16ToGbk(piece);
    if (end == std::u16string::npos) break;
    out += '\0';
    start = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
