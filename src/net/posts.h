// Parts of the posts behind the exports of net/exports_net.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::net {

// The JSON report post to the report collection service; `address` must be
// a dotted IPv4 text. 0 when the request went out, 1 when not. The reply
// text is handed back when `reply` is given.
int32_t PostToVexa(const std::string& address, const std::string& body, std::string* reply);

}  // namespace qm::net
