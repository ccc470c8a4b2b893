// The header of page query texts: any bytes, never a fault; a listening
// header is always worker 4 with the word "StartListening".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/lua_query_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::browser::LuaQueryHeader h = qm::browser::ParseLuaQueryHeader(text);
  if (!h.lua && (h.index != -1 || h.listening)) std::abort();
  if (h.listening && (h.index != 4 || text.find("StartListening") == std::string_view::npos)) std::abort();
  return 0;
}
