// Page queries: the browser side of "cefQuery". A page of the launcher's own
// origin sends a text; the browser hands it, with an answer channel, to the
// one page query handler (the Lua query handler, which routes it to a script
// worker). No Qt here, so handlers build and test without the GUI.
//
// Threads: OnQuery and OnQueryCanceled run on the GUI thread. The answer
// channel may be used from any thread; its answers reach the page through the
// GUI thread. Only queries from frames of the origin "http://quill-marsh"
// reach a handler; a handler checks the origin once more (IsLauncherOrigin).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scripthost/query_callback.h"

namespace qm::browser {

// One open browser (opaque to handlers; the browser code owns it).
class PageBrowser;

// The answer channel of a query is the script host's QueryCallback:
// Success(text) answers and keeps the query open (persistent queries carry
// many answers), Failure(code, text) ends it. Answers after the end, or to a
// query that was cancelled or whose browser closed, are dropped. The browser
// holds one reference for the duration of OnQuery; a handler that keeps the
// channel takes its own (AddRef; ThreadSet::Post does that itself).
using PageQueryCallback = scripthost::QueryCallback;

class PageQueryHandler {
 public:
  virtual ~PageQueryHandler() = default;
  // browser: the browser of the query (never null in the launcher, may be null
  // in tests); frame_origin: "scheme://host[:port]" of the sending frame;
  // query_id: unique per browser; request: the page's text (valid for the
  // call only: a handler that keeps it copies it); persistent: the
  // page asked for a persistent query. Returns true when the handler took the
  // query (it will answer it or keep it open); false when not (a handler may
  // still have answered it with Failure). An unhandled query that nobody
  // answered is ended by the browser with Failure(-1, "Unhandled query").
  virtual bool OnQuery(PageBrowser* browser, const std::string& frame_origin, int64_t query_id,
                       std::u16string_view request, bool persistent, PageQueryCallback* callback) = 0;
  // The page cancelled the query (cefQueryCancel) or its browser or frame went
  // away; later answers to it are dropped whatever the handler does.
  virtual void OnQueryCanceled(PageBrowser* browser, int64_t query_id) {}
};

// Makes the handler of the browser client. Set before the browser client is
// created (start-up, before the main window); without one, page queries are
// refused with Failure(-1, "Unhandled query").
using PageQueryHandlerFactory = std::unique_ptr<PageQueryHandler> (*)();
void SetPageQueryHandlerFactory(PageQueryHandlerFactory factory);
PageQueryHandlerFactory GetPageQueryHandlerFactory();

// The launcher's own origin, the only one given "cefQuery", "cefQueryCancel"
// and "lt".
inline constexpr const char* kLauncherOrigin = "http://quill-marsh";
// Whether an origin ("http://quill-marsh", also with ":80" or a trailing "/")
// is the launcher's own; compared without regard to case.
bool IsLauncherOrigin(const std::string& origin);

// Hands a page event (a GBK JSON text) to the script host's listening query
// (ThreadSet::Broadcast) as UTF-16; dropped when there is no script host.
void BroadcastPageEvent(const std::string& gbk_text);
// Test seam: sees every page event (GBK) before it is handed on.
void SetPageEventObserverForTesting(void (*observer)(const std::string& gbk_text));

}  // namespace qm::browser
