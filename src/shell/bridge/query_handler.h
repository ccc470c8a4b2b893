// The page query handler: hands "--lua thread index:N\n..." queries from the
// launcher's own pages to script worker N.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scripthost/query_callback.h"

namespace qm::bridge {

// The one origin whose frames may reach the scripts.
inline constexpr char kPageOrigin[] = "http://quill-marsh";

// "scheme://host[:port]" of an address (scheme and host in lower case, the
// default port of http dropped); empty when the address has no host.
std::string OriginOfUrl(std::string_view url);
// Whether an origin or a frame address belongs to the launcher's pages.
bool IsPageOrigin(std::string_view origin_or_url);

// What the header of a query text says.
struct LuaQueryHeader {
  bool lua = false;        // begins with "--lua "
  int32_t index = -1;      // the worker; -1 when the header does not name one
  bool listening = false;  // worker 4 and the first word "StartListening"
};
// Reads the header of a GBK query text.
LuaQueryHeader ParseLuaQueryHeader(std::string_view gbk);

class LuaQueryHandler {
 public:
  // A page query. frame_origin is the origin (or the address) of the frame
  // that sent it. Returns whether the query was handled here; an accepted
  // query is answered by the worker. Runs on the GUI thread.
  bool OnQuery(std::string_view frame_origin, const std::u16string& request,
               scripthost::QueryCallback* callback);
  // A cancelled query stays queued; later answers go nowhere.
  void OnQueryCanceled() {}
};

}  // namespace qm::bridge
