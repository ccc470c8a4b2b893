#include "browser/lua_query_handler.h"

#include <climits>
#include <cstring>

#include "runtime/log.h"
#include "runtime/lua_source_text.h"
#include "scripthost/thread_set.h"

namespace qm::browser {

namespace {

constexpr std::string_view kLuaPrefix = "--lua ";
constexpr std::string_view kHeader = "--lua thread index:";
constexpr std::string_view kListening = "StartListening";

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

LuaQueryHeader ParseLuaQueryHeader(std::string_view gbk) {
  LuaQueryHeader h;
  if (gbk.substr(0, kLuaPrefix.size()) != kLuaPrefix) return h;
  h.lua = true;
  if (gbk.substr(0, kHeader.size()) != kHeader) return h;
  // As the scan "--lua thread index:%d\n %31s": blanks, a sign, digits;
  // then any blanks (the newline and the blank of the format) and a word.
  size_t i = kHeader.size();
  while (i < gbk.size() && IsSpace(gbk[i])) ++i;
  bool negative = false;
  if (i < gbk.size() && (gbk[i] == '+' || gbk[i] == '-')) negative = gbk[i++] == '-';
  size_t digits = i;
  long long value = 0;
  while (i < gbk.size() && gbk[i] >= '0' && gbk[i] <= '9') {
    if (value <= INT32_MAX) value = value * 10 + (gbk[i] - '0');
    ++i;
  }
  if (i == digits) return h;
  if (negative) value = -value;
  h.index = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
  if (h.index == scripthost::CALLBACK_THREAD) {
    while (i < gbk.size() && IsSpace(gbk[i])) ++i;
    size_t start = i;
    while (i < gbk.size() && !IsSpace(gbk[i]) && gbk[i] != '\0' && i - start < 31) ++i;
    h.listening = gbk.substr(start, i - start) == kListening;
  }
  return h;
}

bool LuaQueryHandler::OnQuery(PageBrowser*, const std::string& frame_origin, int64_t, std::u16string_view request, bool,
                              PageQueryCallback* callback) {
  // Page text stays data: strings keep their bounds in GBK.
  std::string gbk = runtime::LuaSourceToGbk(request);
  LuaQueryHeader h = ParseLuaQueryHeader(gbk);
  if (!h.lua) return false;
  if (!IsLauncherOrigin(frame_origin)) {
    // A remote page or frame never reaches the scripts.
    std::string origin = frame_origin.substr(0, 200);
    runtime::LogPrintf("LuaQueryHandler: query refused, frame origin \"%s\"", origin.c_str());
    if (callback) callback->Failure(1, u"query refused");
    return true;
  }
  if (h.index < 0) {
    if (callback) callback->Failure(1, u"invalid index");
    return false;
  }
  scripthost::ThreadSet* set = scripthost::g_thread_set.load(std::memory_order_acquire);
  if (set == nullptr) return true;  // quitting: the query is dropped
  if (gbk.size() > static_cast<size_t>(INT32_MAX)) {
    if (callback) callback->Failure(1, u"Execute lua code error");
    return true;
  }
  // The converted text goes to the worker as it is (no copy of a large call).
  int32_t result = set->Post(h.index, callback, h.listening, false, std::move(gbk));
  if (result != 0 && callback) callback->Failure(result, u"Execute lua code error");
  return true;
}

std::unique_ptr<PageQueryHandler> MakeLuaQueryHandler() { return std::make_unique<LuaQueryHandler>(); }

}  // namespace qm::browser
