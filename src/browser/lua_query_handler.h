// The page query handler of the browser client: hands
// "--lua thread index:N\n<Lua text>" queries from the launcher's own pages to
// script worker N, which runs the whole text and answers the query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "browser/page_query.h"

namespace qm::browser {

// What the header of a query text says.
struct LuaQueryHeader {
  bool lua = false;        // begins with "--lua "
  int32_t index = -1;      // the worker; -1 when the header does not name one
  bool listening = false;  // worker 4 and the first word "StartListening"
};
// Reads the header of a GBK query text as the scans "--lua thread index:%d\n"
// and "--lua thread index:%d\n %31s" read it.
LuaQueryHeader ParseLuaQueryHeader(std::string_view gbk);

class LuaQueryHandler : public PageQueryHandler {
 public:
  // Runs on the GUI thread. The text becomes GBK through LuaSourceToGbk, so
  // every string the page wrote stays one string literal. Queries that do not begin with "--lua " are not
  // handled here. Frames of another origin are refused (Failure 1 "query
  // refused"); a bad index is answered Failure 1 "invalid index"; a refused
  // post Failure 1 "Execute lua code error". Otherwise the worker answers.
  bool OnQuery(PageBrowser* browser, const std::string& frame_origin, int64_t query_id, std::u16string_view request,
               bool persistent, PageQueryCallback* callback) override;
  // A cancelled query stays queued; the browser drops its later answers.
  void OnQueryCanceled(PageBrowser* browser, int64_t query_id) override {}
};

std::unique_ptr<PageQueryHandler> MakeLuaQueryHandler();

}  // namespace qm::browser
