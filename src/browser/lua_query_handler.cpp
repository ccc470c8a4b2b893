#include "browser/lua_query_handler.h"

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "runtime/log.h"
#include "runtime/lua_source_text.h"
#include "scripthost/thread_set.h"

namespace qm::browser {

namespace {

constexpr std::string_view kLuaPrefix = "--lua ";
constexpr std::string_view kHeader = "--lua thread index:";
constexpr std::string_view kListening = "StartListening";

// Units past ASCII are neither blanks, signs, digits nor NUL, whatever
// their width: a GBK byte of 0x80 or above and a UTF-16 unit past 0x7F read
// alike.
template <typename Char>
bool IsSpace(Char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Char>
bool Matches(std::basic_string_view<Char> text, size_t at, std::string_view ascii) {
  if (text.size() < at + ascii.size()) return false;
  for (size_t k = 0; k < ascii.size(); ++k)
    if (text[at + k] != static_cast<Char>(static_cast<unsigned char>(ascii[k]))) return false;
  return true;
}

// As the scans "--lua thread index:%d\n" and "--lua thread index:%d\n %31s".
template <typename Char>
LuaQueryHeader ParseHeader(std::basic_string_view<Char> text) {
  LuaQueryHeader h;
  if (!Matches(text, 0, kLuaPrefix)) return h;
  h.lua = true;
  if (!Matches(text, 0, kHeader)) return h;
  // As the scan "--lua thread index:%d\n %31s": blanks, a sign, digits;
  // then any blanks (the newline and the blank of the format) and a word.
  size_t i = kHeader.size();
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digits) return h;
  if (negative) value = -value;
  h.index = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
  if (h.index == scripthost::CALLBACK_THREAD) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '\0' && i - start < 31) ++i;
    h.listening = i - start == kListening.size() && Matches(text, start, kListening);
  }
  return h;
}

// Most a unit of page text can grow to in the workers' source: a
// character in a string written as the decimal escapes of its two bytes.
constexpr size_t kMostGbkBytesPerUnit = 8;

}  // namespace

LuaQueryHeader ParseLuaQueryHeader(std::string_view gbk) { return ParseHeader(gbk); }

// The header is ASCII, which the conversion leaves as it is (its first line
// is a comment, the word after it code), and a character past ASCII stops
// every part of it in either form: the page's text gives the same header.
LuaQueryHeader ParseLuaQueryHeader(std::u16string_view text) { return ParseHeader(text); }

bool LuaQueryHandler::OnQuery(PageBrowser*, const std::string& frame_origin, int64_t, std::u16string_view request, bool,
                              PageQueryCallback* callback) {
  return Take(frame_origin, request, nullptr, callback);
}

bool LuaQueryHandler::OnSharedQuery(PageBrowser*, const std::string& frame_origin, int64_t, std::u16string_view request,
                                    std::shared_ptr<const void> owner, bool, PageQueryCallback* callback) {
  return Take(frame_origin, request, std::move(owner), callback);
}

bool LuaQueryHandler::Take(const std::string& frame_origin, std::u16string_view request,
                           std::shared_ptr<const void> owner, PageQueryCallback* callback) {
  LuaQueryHeader h = ParseLuaQueryHeader(request);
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
  int32_t result = 0;
  if (owner && request.size() <= static_cast<size_t>(INT32_MAX) / kMostGbkBytesPerUnit) {
    // The worker converts the text (page text stays data: strings keep their
    // bounds in GBK) just before running it; the owner keeps it until then.
    result = set->PostDeferred(h.index, callback, h.listening,
                               [request, owner = std::move(owner)] { return runtime::LuaSourceToGbk(request); });
  } else {
    std::string gbk = runtime::LuaSourceToGbk(request);
    if (gbk.size() > static_cast<size_t>(INT32_MAX)) {
      if (callback) callback->Failure(1, u"Execute lua code error");
      return true;
    }
    // The converted text goes to the worker as it is (no copy of a large call).
    result = set->Post(h.index, callback, h.listening, false, std::move(gbk));
  }
  if (result != 0 && callback) callback->Failure(result, u"Execute lua code error");
  return true;
}

std::unique_ptr<PageQueryHandler> MakeLuaQueryHandler() { return std::make_unique<LuaQueryHandler>(); }

}  // namespace qm::browser
