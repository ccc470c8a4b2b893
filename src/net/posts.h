// Parts of the posts behind the exports of net/exports_net.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::net {

// The JSON report post to the report collection service; `address` must be
// a dotted IPv4 text. 0 when the request went out, 1 when not. The reply
// text is handed back when `reply` is given.
// One text part or one file part of a form.
struct FormPart {
  const char* name;
  const char* value;
  bool file;
};

// The file's own name (after the last '\' or '/'), as its part file name.
std::string BaseName(const std::string& path);
// Posts the parts as a multipart form; 0 for status 200, -1 otherwise.
int32_t PostForm(const char* url, const FormPart* parts, size_t count, int32_t timeout, bool expect_off);

int32_t PostToVexa(const std::string& address, const std::string& body, std::string* reply);

}  // namespace qm::net
